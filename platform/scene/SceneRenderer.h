#pragma once

#include "SceneFrame.h"

#include <QColor>
#include <QHash>
#include <QMatrix4x4>
#include <QOpenGLExtraFunctions>
#include <QPointer>
#include <QString>
#include <memory>
#include <utility>
#include <vector>

class QOpenGLShaderProgram;
class TMaterialSource;
struct MeshData;

// GL side of a view: the shader, the uploaded meshes and textures. Lives on the
// view's drawing thread; every call needs its context current.
class SceneRenderer : protected QOpenGLExtraFunctions
{
public:
    SceneRenderer();
    ~SceneRenderer();

    // Compiles the shader; false with error() set on failure.
    bool initialize();
    // The same with given shader sources (lets tests see a failing compile).
    bool initialize(const char *vertexShader, const char *fragmentShader);
    QString error() const { return m_error; }
    int maxTextureSize() const { return m_maxTextureSize; }

    // Draws `frame` into the bound framebuffer. With `flipY` the picture comes out top row
    // first, as a QImage wants it from glReadPixels.
    void render(const SceneFrame &frame, bool flipY = false);
    // Pictures handed to GL since the last call: their materials may drop the CPU copy of
    // the mipmap levels.
    struct Upload
    {
        QPointer<TMaterialSource> material;
        quint64 serial = 0;
    };
    std::vector<Upload> takeUploads() { return std::exchange(m_uploads, {}); }
    // Frees every GL object.
    void release();

private:
    struct GpuMesh {
        GLuint vao = 0;
        GLuint vbo = 0;
        GLuint ebo = 0;
        GLsizei indexCount = 0;
        bool used = false;
    };
    struct GpuTexture {
        GLuint id = 0;
        quint64 serial = 0;
        bool translucent = false;
        QSize size;         // of the texture's level 0
        int levelCount = 0;
        int firstLevel = 0; // the picture's level that is the texture's level 0
    };
    struct DrawContext;

    GpuMesh *mesh(const QString &key, const MeshData &data);
    GLuint texture(const SceneFrame::Material &material, float extent, bool *translucent);
    static int neededLevel(int side, float extent);
    void setBlending(bool on, DrawContext &ctx);
    void setMaterial(const SceneFrame::Material *material, DrawContext &ctx);
    void dropUnused(const SceneFrame &frame);
    void drawOverlays(const SceneFrame &frame, bool flipY, DrawContext &ctx);

    // Locations looked up once after linking, in the order of kUniformNames.
    enum Uniform {
        uModel, uViewProjection, uNormalMatrix, uLit, uUseTexture, uTwoSide,
        uTexture, uColor, uDiffuse, uAmbient, uEmissive, uSpecular, uShininess,
        uLightCount, uLightDirection, uLightColor, uEye, UniformCount
    };
    int m_uniforms[UniformCount] = {};

    std::unique_ptr<QOpenGLShaderProgram> m_program;
    QHash<QString, GpuMesh> m_meshes;
    QHash<const void *, GpuTexture> m_textures;
    QHash<const void *, GpuTexture> m_overlayTextures;
    std::vector<Upload> m_uploads;
    QString m_error;
    int m_maxTextureSize = 16384;
    bool m_initialized = false;
};

#pragma once

#include <QColor>
#include <QHash>
#include <QMatrix4x4>
#include <QOpenGLExtraFunctions>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>

class QOpenGLShaderProgram;
class TMaterialSource;
class TObject3D;
struct MeshData;

// GL side of a view: the shader, the uploaded meshes and textures. Lives
// between the view's initializeGL() and cleanup(); every call needs the
// view's context current.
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

    void render(TObject3D *root, const QColor &background, const QMatrix4x4 &view,
                const QMatrix4x4 &projection, const QVector3D &eye);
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
        QPointer<TMaterialSource> owner;
        bool used = false;
    };
    struct DrawContext;

    void drawTree(TObject3D *object, DrawContext &ctx);
    GpuMesh *mesh(const QString &key, const std::function<MeshData()> &build);
    GLuint texture(TMaterialSource *material, bool *translucent);
    void setBlending(bool on, DrawContext &ctx);
    void setMaterial(TMaterialSource *material, DrawContext &ctx);
    void dropUnused();

    // Locations looked up once after linking, in the order of kUniformNames.
    enum Uniform {
        uModel, uViewProjection, uNormalMatrix, uLit, uUseTexture, uTwoSide,
        uTexture, uColor, uDiffuse, uAmbient, uEmissive, uSpecular, uShininess,
        uLightCount, uLightDirection, uLightColor, uEye, UniformCount
    };
    int m_uniforms[UniformCount] = {};

    std::unique_ptr<QOpenGLShaderProgram> m_program;
    QHash<QString, GpuMesh> m_meshes;
    QHash<const TMaterialSource *, GpuTexture> m_textures;
    QString m_error;
    int m_maxTextureSize = 16384;
    bool m_initialized = false;
};

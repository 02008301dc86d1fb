#pragma once

#include "SceneFrame.h"

#include <QColor>
#include <QHash>
#include <QMatrix4x4>
#include <QOpenGLExtraFunctions>
#include <QOpenGLShaderProgram>
#include <QPointer>
#include <QString>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

class TMaterialSource;
struct MeshData;

// GL side of a view: the shader, the uploaded meshes and textures. Lives on the
// view's drawing thread; every call needs its context current.
class SceneRenderer : protected QOpenGLExtraFunctions
{
public:
    SceneRenderer();
    ~SceneRenderer();

    // Builds the shader programs; false with error() set on failure.
    bool initialize();
    // The same with given shader sources, built once for each program with its defines
    // (LIT, TEXTURED) after the #version line (lets tests see a failing compile).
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
        bool closedConvex = false;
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

    // Locations looked up once after linking, in the order of kUniformNames; -1 where a
    // program has no such uniform, which setting then skips.
    enum Uniform {
        uModel, uViewProjection, uNormalMatrix, uFaceSign, uEye, uToLights, uLightColors,
        uAmbient, uDiffuse, uTexture, uColor, uOpacity, uGlow, uShineColors,
        uPrevious, uMix, uThrough, uThroughShare, UniformCount
    };
    // Blend: a textured program that also samples the picture a transition comes from.
    enum Variant { LitTextured, LitPlain, UnlitTextured, UnlitPlain, LitBlend, UnlitBlend, VariantCount };
    static bool transitioning(const SceneFrame::Material &material);
    static bool outside(const QVector3D &eye, const QMatrix4x4 &model);
    // Binds the picture a transition of `material` comes from to the second unit; false
    // when there is none.
    bool bindPreviousTexture(const SceneFrame::Material &material);
    struct Program {
        std::unique_ptr<QOpenGLShaderProgram> program;
        int uniforms[UniformCount] = {};
        quint64 frameSerial = 0; // the frame whose uniforms it holds
    };
    // The shininess of a material that does not say: the stage's.
    static constexpr int kDefaultShininess = 30;
    // Highlights sharper than this look the same (a mirror's point) and would only
    // lengthen the program.
    static constexpr int kMaxShininess = 1024;
    static int shinePowerOf(int shininess);
    // The program of `variant`, lit ones at the power `shininess`, built on first use;
    // nullptr with error() set when it does not build.
    Program *program(Variant variant, int shininess);
    void use(Variant variant, int shininess = kDefaultShininess);
    // Sets a uniform of the program in use.
    template <typename T>
    void set(Uniform uniform, const T &value)
    {
        m_current->program->setUniformValue(m_current->uniforms[uniform], value);
    }
    // A mat4x3 of its own: QOpenGLShaderProgram sends these as an array of four vec3.
    void set(Uniform uniform, const QMatrix4x3 &value)
    {
        glUniformMatrix4x3fv(m_current->uniforms[uniform], 1, GL_FALSE, value.constData());
    }

    // By variant and power; the lit programs of the powers materials asked for.
    std::unordered_map<int, std::unique_ptr<Program>> m_programs;
    Program *m_current = nullptr;
    QByteArray m_vertexSource, m_fragmentSource;
    struct FrameUniforms {
        QMatrix4x4 viewProjection;
        QVector3D eye;
        QMatrix4x3 toLights, lightColors;
        QVector3D background;
    } m_frameUniforms;
    quint64 m_frameSerial = 0;
    QHash<QString, GpuMesh> m_meshes;
    QHash<const void *, GpuTexture> m_textures;
    QHash<const void *, GpuTexture> m_overlayTextures;
    QHash<const void *, GpuTexture> m_previousTextures; // by material, while a transition runs
    std::vector<Upload> m_uploads;
    QString m_error;
    int m_maxTextureSize = 16384;
    bool m_initialized = false;
};

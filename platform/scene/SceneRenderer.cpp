#include "SceneRenderer.h"

#include "Meshes.h"

#include <QOpenGLShaderProgram>
#include <QtMath>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// One source, built as four programs: lit or not, with a picture or not. A software
// rasteriser runs every branch of a shader for every pixel, so the choices are made when
// the program is built, not per pixel.
//
// The highlight's power is an integer, built into each lit program as a chain of
// multiplications (x^30 is five of them): a software rasteriser works out pow() as a
// logarithm and an exponential for every pixel and light, a good part of a lit frame.
//
// Lighting is worked out in scene coordinates; only the view-projection matrix knows
// about GL's axes. The lights are directional: ambient and diffuse light depend on the
// normal alone, so they are worked out per vertex (exact on flat faces), and only the
// highlights, which move across a face with the eye, per pixel.
const char *const kVertexShader = R"(#version 330 core
layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec2 aTexCoord;
uniform mat4 uModel;
uniform mat4 uViewProjection;
out vec2 vTexCoord;
#ifdef LIT
uniform mat3 uNormalMatrix;
uniform float uFaceSign;      // -1 while the back faces of a two-sided shape draw
uniform vec3 uEye;
uniform mat4x3 uToLights;     // per light: the direction towards it; zero for no light
uniform mat4x3 uLightColors;
uniform vec3 uAmbient;
uniform vec3 uDiffuse;
out vec3 vNormal;
out vec3 vToEye;
out vec3 vLight;
#endif
void main()
{
    vec4 world = uModel * vec4(aPosition, 1.0);
    vTexCoord = aTexCoord;
    gl_Position = uViewProjection * world;
#ifdef LIT
    vec3 n = normalize(uNormalMatrix * aNormal) * uFaceSign;
    vNormal = n;
    vToEye = normalize(uEye - world.xyz);
    // Several white lights on one face add up past white; the picture keeps its own
    // colours where it is fully lit instead of washing out.
    vLight = min(uAmbient + uDiffuse * (uLightColors * max(n * uToLights, 0.0)), vec3(1.0));
#endif
}
)";

const char *const kFragmentShader = R"(#version 330 core
in vec2 vTexCoord;
uniform sampler2D uTexture;
#ifdef BLEND
// A transition: the picture shown before, the new one's share, and the background colour
// laid over both with its share.
uniform sampler2D uPrevious;
uniform float uMix;
uniform vec3 uThrough;
uniform float uThroughShare;
#endif
#ifdef LIT
in vec3 vNormal;
in vec3 vToEye;
in vec3 vLight;
uniform float uOpacity;
uniform vec3 uGlow;
uniform mat4x3 uToLights;
uniform mat4x3 uShineColors;  // per light: its colour times the material's specular
#else
uniform vec4 uColor;
#endif
out vec4 fragColor;
void main()
{
#ifdef TEXTURED
    vec4 texel = texture(uTexture, vTexCoord);
#ifdef BLEND
    texel = mix(texture(uPrevious, vTexCoord), texel, uMix);
#endif
#else
    vec4 texel = vec4(1.0);
#endif
    // Textures come premultiplied, and so does what is written: blending adds the
    // colour as it is and lets through what the alpha leaves.
#ifdef LIT
    vec3 n = normalize(vNormal);
    vec3 mirrored = reflect(-normalize(vToEye), n);
    // Highlights only from lights on the face's own side.
    vec4 shine = shinePower(max(mirrored * uToLights, 0.0)) * step(0.0, n * uToLights);
    float alpha = texel.a * uOpacity;
    fragColor = vec4(texel.rgb * uOpacity * vLight + (uGlow + uShineColors * shine) * alpha, alpha);
#else
    fragColor = vec4(uColor.rgb * uColor.a, uColor.a) * texel;
#endif
#ifdef BLEND
    fragColor = mix(fragColor, vec4(uThrough * fragColor.a, fragColor.a), uThroughShare);
#endif
}
)";

const char *const kUniformNames[] = {
    "uModel", "uViewProjection", "uNormalMatrix", "uFaceSign", "uEye", "uToLights", "uLightColors",
    "uAmbient", "uDiffuse", "uTexture", "uColor", "uOpacity", "uGlow", "uShineColors",
    "uPrevious", "uMix", "uThrough", "uThroughShare"};

// The defines of each program, in the order of SceneRenderer::Variant.
const char *const kVariantDefines[] = {"#define LIT\n#define TEXTURED\n", "#define LIT\n", "#define TEXTURED\n", "",
                                       "#define LIT\n#define TEXTURED\n#define BLEND\n",
                                       "#define TEXTURED\n#define BLEND\n"};

// `source` with `defines` after its #version line.
QByteArray withDefines(const QByteArray &source, const QByteArray &defines)
{
    QByteArray text(source);
    const int lineEnd = text.startsWith("#version") ? text.indexOf('\n') + 1 : 0;
    return text.insert(lineEnd, defines);
}

// shinePower(x): x to the power `exponent` by repeated squaring, written out.
QByteArray shinePowerSource(int exponent)
{
    QByteArray body = "vec4 shinePower(vec4 x)\n{\n    vec4 r = vec4(1.0);\n";
    for (int e = exponent; e > 0; e >>= 1) {
        if (e & 1)
            body += "    r *= x;\n";
        if (e > 1)
            body += "    x *= x;\n";
    }
    return body + "    return r;\n}\n";
}

constexpr int kMaxLights = 4;
constexpr int kFloatsPerVertex = 8;

QVector4D rgba(const QColor &c)
{
    return QVector4D(float(c.redF()), float(c.greenF()), float(c.blueF()), float(c.alphaF()));
}

} // namespace

struct SceneRenderer::DrawContext {
    QMatrix4x4 viewProjection;
    QMatrix4x3 lightColors;
    bool blending = false;
    // Per material: the most pixels across that a shape using it covers in this frame.
    QHash<const void *, float> extents;
};

namespace {

// Pixels across (the larger of width and height) of the unit box under `model`, or a
// huge number when part of it lies behind the eye.
float screenExtent(const QMatrix4x4 &viewProjectionModel, QSize pixels)
{
    float left = 1e9f, right = -1e9f, top = 1e9f, bottom = -1e9f;
    for (int corner = 0; corner < 8; ++corner) {
        const QVector4D p = viewProjectionModel * QVector4D(corner & 1 ? 0.5f : -0.5f, corner & 2 ? 0.5f : -0.5f,
                                                            corner & 4 ? 0.5f : -0.5f, 1.f);
        if (p.w() <= 1e-4f)
            return 1e9f;
        const float x = (p.x() / p.w() + 1) / 2 * float(pixels.width());
        const float y = (p.y() / p.w() + 1) / 2 * float(pixels.height());
        left = qMin(left, x);
        right = qMax(right, x);
        top = qMin(top, y);
        bottom = qMax(bottom, y);
    }
    return qMax(right - left, bottom - top);
}

} // namespace

SceneRenderer::SceneRenderer() = default;

SceneRenderer::~SceneRenderer() = default;

bool SceneRenderer::initialize()
{
    return initialize(kVertexShader, kFragmentShader);
}

bool SceneRenderer::initialize(const char *vertexShader, const char *fragmentShader)
{
    initializeOpenGLFunctions();
    m_initialized = true;
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    if (maxSize > 0)
        m_maxTextureSize = maxSize;

    static_assert(std::size(kUniformNames) == UniformCount, "one name for each uniform, in the enum's order");
    static_assert(std::size(kVariantDefines) == VariantCount, "defines for each program");
    m_programs.clear();
    m_vertexSource = vertexShader;
    m_fragmentSource = fragmentShader;
    // Every kind of program at the usual power now, so that a shader that does not build
    // says so here; other powers are built when a material first asks for one.
    for (int v = 0; v < VariantCount; ++v) {
        if (!program(Variant(v), kDefaultShininess)) {
            m_programs.clear();
            return false;
        }
    }
    m_current = nullptr;
    m_error.clear();
    return true;
}

int SceneRenderer::shinePowerOf(int shininess)
{
    // pow(x, 0) is 1 even where x is 0: keep the exponent positive.
    return qBound(1, shininess, kMaxShininess);
}

SceneRenderer::Program *SceneRenderer::program(Variant variant, int shininess)
{
    const bool lit = variant == LitTextured || variant == LitPlain || variant == LitBlend;
    const int power = lit ? shinePowerOf(shininess) : 0;
    const int key = power * VariantCount + int(variant);
    const auto found = m_programs.find(key);
    if (found != m_programs.end())
        return found->second.get();
    auto p = std::make_unique<Program>();
    p->program = std::make_unique<QOpenGLShaderProgram>();
    QByteArray fragmentDefines = kVariantDefines[variant];
    if (power > 0)
        fragmentDefines += shinePowerSource(power);
    if (!p->program->addShaderFromSourceCode(QOpenGLShader::Vertex, withDefines(m_vertexSource, kVariantDefines[variant]))
        || !p->program->addShaderFromSourceCode(QOpenGLShader::Fragment, withDefines(m_fragmentSource, fragmentDefines))
        || !p->program->link()) {
        m_error = p->program->log();
        // Not tried again every frame: the usual power stands in for it.
        m_programs.emplace(key, nullptr);
        return nullptr;
    }
    for (int i = 0; i < UniformCount; ++i)
        p->uniforms[i] = p->program->uniformLocation(kUniformNames[i]);
    return m_programs.emplace(key, std::move(p)).first->second.get();
}

void SceneRenderer::render(const SceneFrame &frame, bool flipY)
{
    // The background is always opaque: the view is a window, not an overlay.
    const QColor &background = frame.background;
    glClearColor(float(background.redF()), float(background.greenF()), float(background.blueF()), 1.f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (m_programs.empty())
        return;

    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glDisable(GL_BLEND);
    // Keep the framebuffer's alpha at 1 so a grab shows what the screen shows.
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glCullFace(GL_BACK);
    // Turning the picture upside down turns the triangles' winding round with it.
    glFrontFace(flipY ? GL_CW : GL_CCW);

    DrawContext ctx;
    QMatrix4x4 projection = frame.projection;
    if (flipY) {
        QMatrix4x4 flip;
        flip.scale(1, -1, 1);
        projection = flip * projection;
    }
    ctx.viewProjection = projection * frame.view;
    // One column per light; the columns of lights the frame does not have stay zero.
    QMatrix4x3 toLights, lightColors;
    toLights.fill(0);
    lightColors.fill(0);
    for (int i = 0; i < qMin(frame.lightCount, kMaxLights); ++i) {
        for (int row = 0; row < 3; ++row) {
            toLights(row, i) = -frame.lightDirections[i][row];
            lightColors(row, i) = frame.lightColors[i][row];
        }
    }
    ctx.lightColors = lightColors;
    // Set on each program when the frame first uses it.
    ++m_frameSerial;
    m_frameUniforms = {ctx.viewProjection, frame.eye, toLights, lightColors,
                       QVector3D(float(background.redF()), float(background.greenF()), float(background.blueF()))};

    for (const SceneFrame::Item &item : frame.items) {
        if (item.material < 0 || item.type != SceneFrame::Item::Type::Shape)
            continue;
        const void *id = frame.materials[size_t(item.material)].id;
        const float extent = screenExtent(ctx.viewProjection * item.model, frame.pixelSize);
        ctx.extents[id] = qMax(ctx.extents.value(id, 0.f), extent);
    }

    for (auto &m : m_meshes)
        m.used = false;

    const auto drawMesh = [&](GpuMesh *mesh, const QMatrix4x4 &model) {
        if (!mesh || mesh->indexCount == 0)
            return;
        set(uModel, model);
        set(uNormalMatrix, model.normalMatrix());
        glBindVertexArray(mesh->vao);
        glDrawElements(GL_TRIANGLES, mesh->indexCount, GL_UNSIGNED_INT, nullptr);
    };
    for (const SceneFrame::Item &item : frame.items) {
        GpuMesh *gpu = item.mesh ? mesh(item.meshKey, *item.mesh) : nullptr;
        if (item.type == SceneFrame::Item::Type::Layer) {
            glDisable(GL_CULL_FACE);
            use(UnlitPlain);
            set(uColor, rgba(item.fill));
            setBlending(item.fill.alpha() < 255, ctx);
            drawMesh(gpu, item.model);
            continue;
        }
        glEnable(GL_CULL_FACE);
        setMaterial(item.material >= 0 ? &frame.materials[size_t(item.material)] : nullptr, ctx);
        set(uFaceSign, 1.f);
        if (item.twoSide && ctx.blending) {
            // See-through: the far faces first, then the near ones blend over them.
            glCullFace(GL_FRONT);
            set(uFaceSign, -1.f);
            drawMesh(gpu, item.model);
            set(uFaceSign, 1.f);
            glCullFace(GL_BACK);
            drawMesh(gpu, item.model);
            continue;
        }
        glCullFace(GL_BACK);
        drawMesh(gpu, item.model);
        if (item.twoSide && !(gpu && gpu->closedConvex && outside(frame.eye, item.model))) {
            // Back faces after the front ones: where a front face covers them the
            // depth test drops them before shading, which a software rasteriser
            // would otherwise spend a good part of the frame on.
            glCullFace(GL_FRONT);
            set(uFaceSign, -1.f);
            drawMesh(gpu, item.model);
        }
        glCullFace(GL_BACK);
    }
    drawOverlays(frame, flipY, ctx);
    glBindVertexArray(0);
    if (m_current)
        m_current->program->release();
    m_current = nullptr;
    dropUnused(frame);
}

void SceneRenderer::drawOverlays(const SceneFrame &frame, bool flipY, DrawContext &ctx)
{
    // A unit square whose (0, 0) corner is the picture's top-left pixel.
    static const MeshData quad = [] {
        MeshData m;
        m.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
        m.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
        m.texCoords = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        m.indices = {0, 1, 2, 0, 2, 3};
        return m;
    }();
    for (auto &t : m_overlayTextures)
        t.levelCount = 0; // not shown in this frame
    if (!frame.overlays.empty()) {
        GpuMesh *gpu = mesh(QStringLiteral("overlay"), quad);
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_CULL_FACE);
        setBlending(true, ctx);
        use(UnlitTextured);
        set(uViewProjection, QMatrix4x4());
        set(uColor, QVector4D(1, 1, 1, 1));
        glActiveTexture(GL_TEXTURE0);
        for (const SceneFrame::Overlay &overlay : frame.overlays) {
            if (overlay.picture.isNull())
                continue;
            GpuTexture &texture = m_overlayTextures[overlay.id];
            if (!texture.id)
                glGenTextures(1, &texture.id);
            glBindTexture(GL_TEXTURE_2D, texture.id);
            if (texture.serial != overlay.serial || texture.size != overlay.picture.size()) {
                const QImage rgba = overlay.picture.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
                glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
                glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, rgba.width(), rgba.height(), 0, GL_RGBA,
                             GL_UNSIGNED_BYTE, rgba.constBits());
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
                glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
                texture.serial = overlay.serial;
                texture.size = overlay.picture.size();
            }
            texture.levelCount = 1;
            // From shares of the view to GL's -1…1, top row first when the picture is
            // turned upside down for reading back.
            const float top = flipY ? 1.f : -1.f;
            QMatrix4x4 model;
            model.translate(float(overlay.area.left()) * 2 - 1, -top * (1 - float(overlay.area.top()) * 2), 0);
            model.scale(float(overlay.area.width()) * 2, top * float(overlay.area.height()) * 2, 1);
            set(uModel, model);
            glBindVertexArray(gpu->vao);
            glDrawElements(GL_TRIANGLES, gpu->indexCount, GL_UNSIGNED_INT, nullptr);
        }
        glEnable(GL_DEPTH_TEST);
    }
    for (auto it = m_overlayTextures.begin(); it != m_overlayTextures.end();) {
        if (it->levelCount > 0) {
            ++it;
            continue;
        }
        glDeleteTextures(1, &it->id);
        it = m_overlayTextures.erase(it);
    }
}

SceneRenderer::GpuMesh *SceneRenderer::mesh(const QString &key, const MeshData &data)
{
    auto it = m_meshes.find(key);
    if (it == m_meshes.end()) {
        GpuMesh gpu;
        gpu.indexCount = GLsizei(data.indices.size());
        gpu.closedConvex = data.closedConvex;
        if (gpu.indexCount > 0) {
            QVector<float> vertices;
            vertices.reserve(data.vertexCount() * kFloatsPerVertex);
            for (int i = 0; i < data.vertexCount(); ++i) {
                const QVector3D &p = data.positions[i];
                const QVector3D &n = data.normals[i];
                const QVector2D &t = data.texCoords[i];
                vertices.append({p.x(), p.y(), p.z(), n.x(), n.y(), n.z(), t.x(), t.y()});
            }
            glGenVertexArrays(1, &gpu.vao);
            glBindVertexArray(gpu.vao);
            glGenBuffers(1, &gpu.vbo);
            glBindBuffer(GL_ARRAY_BUFFER, gpu.vbo);
            glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices.size() * sizeof(float)), vertices.constData(), GL_STATIC_DRAW);
            glGenBuffers(1, &gpu.ebo);
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, gpu.ebo);
            glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(data.indices.size() * sizeof(quint32)),
                         data.indices.constData(), GL_STATIC_DRAW);
            const GLsizei stride = kFloatsPerVertex * sizeof(float);
            glEnableVertexAttribArray(0);
            glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, stride, nullptr);
            glEnableVertexAttribArray(1);
            glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void *>(3 * sizeof(float)));
            glEnableVertexAttribArray(2);
            glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void *>(6 * sizeof(float)));
            glBindVertexArray(0);
        }
        it = m_meshes.insert(key, gpu);
    }
    it->used = true;
    return &*it;
}

namespace {

// The bytes GL takes as its RGBA, premultiplied. Filtering mixes neighbouring texels:
// premultiplied, a transparent one adds nothing of its stored colour (often black), which
// would otherwise draw a dark rim round the opaque part. A picture without transparency
// is the same either way and goes as it is.
QImage uploadable(const QImage &image, bool translucent)
{
    switch (image.format()) {
    case QImage::Format_RGBX8888:
    case QImage::Format_RGBA8888_Premultiplied:
        return image;
    case QImage::Format_RGBA8888:
        if (!translucent)
            return image;
        Q_FALLTHROUGH();
    default:
        return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_RGBA8888_Premultiplied
                                                             : QImage::Format_RGBX8888);
    }
}

} // namespace

// The first mipmap level a picture of `side` pixels needs where it covers `extent` pixels
// of the frame: the smallest level still at least that large, so nothing is magnified.
int SceneRenderer::neededLevel(int side, float extent)
{
    int level = 0;
    while (level < 30 && float(side >> (level + 1)) >= extent && (side >> (level + 1)) > 0)
        ++level;
    return level;
}

// Pictures come prepared (drawn size, mipmap levels built on a worker): this only hands
// their bytes to GL, and only the levels the frame needs. A picture on a small shape
// (the shelf) is uploaded from a small level: that costs a fraction of the copy and of the
// memory, which matters with a software rasteriser that keeps textures in main memory.
// A shape that grows on screen later gets the finer levels then.
GLuint SceneRenderer::texture(const SceneFrame::Material &material, float extent, bool *translucent)
{
    *translucent = false;
    const Imaging::Picture &prepared = material.picture;
    if (prepared.isNull() || prepared.image.width() == 0 || prepared.image.height() == 0)
        return 0;
    GpuTexture &entry = m_textures[material.id];
    // A new picture that a transition brings in: the one shown so far stays on the GPU as
    // it is, for the transition to come from.
    if (entry.id != 0 && entry.serial != material.textureSerial && transitioning(material)) {
        GpuTexture &previous = m_previousTextures[material.id];
        if (previous.id != 0)
            glDeleteTextures(1, &previous.id);
        previous = std::exchange(entry, GpuTexture());
    }

    // A GL whose largest texture is below the drawn size takes a smaller picture, scaled
    // only when it is uploaded.
    const QSize drawn = Imaging::drawnSize(prepared.image.size(), m_maxTextureSize);
    const int wanted = neededLevel(qMax(drawn.width(), drawn.height()), extent);
    if (entry.id != 0 && entry.serial == material.textureSerial && entry.firstLevel <= wanted) {
        *translucent = entry.translucent;
        return entry.id;
    }
    // Once uploaded finer, a picture stays so: going back and forth would upload each time.
    const int first = entry.id != 0 && entry.serial == material.textureSerial ? qMin(wanted, entry.firstLevel) : wanted;

    const Imaging::Picture base =
        drawn == prepared.image.size() ? prepared : Imaging::preparedPicture(prepared.image, m_maxTextureSize);
    // Level 0 and the levels below it, as far as they are needed.
    QList<QImage> chain{base.image};
    QList<QImage> below = base.levels;
    if (below.isEmpty() && (base.image.width() > 1 || base.image.height() > 1))
        below = Imaging::mipLevels(uploadable(base.image, prepared.translucent)); // dropped after an earlier upload: made again, here
    chain += below;
    const int firstLevel = qMin(first, int(chain.size()) - 1);
    const QSize firstSize = chain.at(firstLevel).size();
    const int levelCount = int(chain.size()) - firstLevel;

    // A picture of the same size and levels as the last one (a slide show of one camera's
    // photos) goes into the same storage: a fresh texture costs the rasteriser a new
    // allocation, whose first touch of every page costs more than the copy itself.
    // Otherwise it gets a new texture, so nothing of the last one's levels stays.
    const bool reuse = entry.id != 0 && entry.size == firstSize && entry.levelCount == levelCount;
    if (!reuse) {
        if (entry.id != 0)
            glDeleteTextures(1, &entry.id);
        glGenTextures(1, &entry.id);
        entry.size = firstSize;
        entry.levelCount = levelCount;
    }
    entry.serial = material.textureSerial;
    entry.firstLevel = firstLevel;
    // Blending costs a read of the framebuffer per fragment: only pictures
    // that are really see-through get it.
    entry.translucent = prepared.translucent;
    *translucent = entry.translucent;
    glBindTexture(GL_TEXTURE_2D, entry.id);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // The first level needed becomes the texture's level 0: texture coordinates do not
    // change with it, and GL allocates nothing for the finer levels.
    for (int level = 0; level < levelCount; ++level) {
        const QImage image = uploadable(chain.at(firstLevel + level), prepared.translucent);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(image.bytesPerLine() / 4));
        if (reuse)
            glTexSubImage2D(GL_TEXTURE_2D, level, 0, 0, image.width(), image.height(), GL_RGBA, GL_UNSIGNED_BYTE,
                            image.constBits());
        else
            glTexImage2D(GL_TEXTURE_2D, level, GL_RGBA8, image.width(), image.height(), 0, GL_RGBA,
                         GL_UNSIGNED_BYTE, image.constBits());
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    m_uploads.push_back({material.source, material.textureSerial});
    if (!reuse) {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, GLint(levelCount - 1));
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, levelCount == 1 ? GL_LINEAR : GL_LINEAR_MIPMAP_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    return entry.id;
}

void SceneRenderer::setBlending(bool on, DrawContext &ctx)
{
    if (ctx.blending == on)
        return;
    ctx.blending = on;
    if (on)
        glEnable(GL_BLEND);
    else
        glDisable(GL_BLEND);
}

void SceneRenderer::setMaterial(const SceneFrame::Material *material, DrawContext &ctx)
{
    GLuint tex = 0;
    bool translucent = false;
    if (material && material->kind != TMaterialSource::Kind::Color)
        tex = texture(*material, ctx.extents.value(material->id, 1e9f), &translucent);
    if (tex != 0) {
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, tex);
    }
    const bool blend = tex != 0 && bindPreviousTexture(*material);

    if (!material || material->kind == TMaterialSource::Kind::Light) {
        // A shape without a material draws with the default white lit one.
        static const SceneFrame::Material defaults;
        const SceneFrame::Material *light = material ? material : &defaults;
        use(blend ? LitBlend : tex != 0 ? LitTextured : LitPlain, light->shininess);
        const QVector4D diffuse = rgba(light->diffuse), emissive = rgba(light->emissive);
        const QVector4D specular = rgba(light->specular);
        set(uDiffuse, diffuse.toVector3D());
        set(uOpacity, diffuse.w());
        translucent = translucent || light->diffuse.alpha() < 255;
        set(uAmbient, rgba(light->ambient).toVector3D());
        set(uGlow, emissive.toVector3D() * emissive.w());
        QMatrix4x3 shineColors = ctx.lightColors;
        for (int i = 0; i < kMaxLights; ++i)
            for (int row = 0; row < 3; ++row)
                shineColors(row, i) *= specular[row];
        set(uShineColors, shineColors);
    } else if (material->kind == TMaterialSource::Kind::Color) {
        use(UnlitPlain);
        const QColor color = material->color;
        set(uColor, rgba(color));
        translucent = color.alpha() < 255;
    } else {
        use(blend ? UnlitBlend : tex != 0 ? UnlitTextured : UnlitPlain);
        set(uColor, QVector4D(1, 1, 1, 1));
    }
    if (blend) {
        set(uMix, material->mix);
        set(uThroughShare, material->through);
    }
    setBlending(translucent, ctx);
}

// Whether `eye` lies outside the unit box that `model` places: from there a closed convex
// shape hides its back faces behind its front ones, and drawing them is only cost.
bool SceneRenderer::outside(const QVector3D &eye, const QMatrix4x4 &model)
{
    bool invertible = false;
    const QVector3D local = model.inverted(&invertible).map(eye);
    return invertible && (std::abs(local.x()) > 0.501f || std::abs(local.y()) > 0.501f || std::abs(local.z()) > 0.501f);
}

bool SceneRenderer::transitioning(const SceneFrame::Material &material)
{
    return material.mix < 1 || material.through > 0;
}

bool SceneRenderer::bindPreviousTexture(const SceneFrame::Material &material)
{
    if (!transitioning(material))
        return false;
    const auto found = m_previousTextures.constFind(material.id);
    if (found == m_previousTextures.cend() || found->id == 0)
        return false;
    // On the second unit; the new picture stays bound on the first.
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, found->id);
    glActiveTexture(GL_TEXTURE0);
    return true;
}

void SceneRenderer::use(Variant variant, int shininess)
{
    Program *p = program(variant, shininess);
    // A power whose program did not build draws at the usual one, which did.
    if (!p)
        p = program(variant, kDefaultShininess);
    if (m_current != p) {
        m_current = p;
        p->program->bind();
    }
    if (p->frameSerial != m_frameSerial) {
        p->frameSerial = m_frameSerial;
        set(uViewProjection, m_frameUniforms.viewProjection);
        set(uEye, m_frameUniforms.eye);
        set(uTexture, 0);
        set(uPrevious, 1);
        set(uThrough, m_frameUniforms.background);
        set(uToLights, m_frameUniforms.toLights);
        set(uLightColors, m_frameUniforms.lightColors);
    }
}

void SceneRenderer::dropUnused(const SceneFrame &frame)
{
    for (auto it = m_meshes.begin(); it != m_meshes.end();) {
        if (it->used) {
            ++it;
            continue;
        }
        glDeleteVertexArrays(1, &it->vao);
        glDeleteBuffers(1, &it->vbo);
        glDeleteBuffers(1, &it->ebo);
        it = m_meshes.erase(it);
    }
    // Textures are costly to upload, so they stay while a shape of the scene uses their
    // material, drawn or not.
    for (auto it = m_textures.begin(); it != m_textures.end();) {
        if (std::find(frame.liveMaterials.begin(), frame.liveMaterials.end(), it.key()) != frame.liveMaterials.end()) {
            ++it;
            continue;
        }
        glDeleteTextures(1, &it->id);
        it = m_textures.erase(it);
    }
    // A picture a transition came from goes once the transition has ended.
    for (auto it = m_previousTextures.begin(); it != m_previousTextures.end();) {
        const auto m = std::find_if(frame.materials.begin(), frame.materials.end(),
                                    [&it](const SceneFrame::Material &material) { return material.id == it.key(); });
        if (m != frame.materials.end() && transitioning(*m)) {
            ++it;
            continue;
        }
        glDeleteTextures(1, &it->id);
        it = m_previousTextures.erase(it);
    }
}

void SceneRenderer::release()
{
    if (!m_initialized)
        return;
    for (auto &m : m_meshes) {
        glDeleteVertexArrays(1, &m.vao);
        glDeleteBuffers(1, &m.vbo);
        glDeleteBuffers(1, &m.ebo);
    }
    m_meshes.clear();
    for (auto &t : m_textures)
        glDeleteTextures(1, &t.id);
    m_textures.clear();
    for (auto &t : m_overlayTextures)
        glDeleteTextures(1, &t.id);
    m_overlayTextures.clear();
    for (auto &t : m_previousTextures)
        glDeleteTextures(1, &t.id);
    m_previousTextures.clear();
    m_programs.clear();
    m_current = nullptr;
    m_initialized = false;
}

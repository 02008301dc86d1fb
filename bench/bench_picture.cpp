// Prints medians of the picture step for a 4000 x 3000 JPEG (quality 90): preparing it
// (decoded at the drawn size, oriented, mipmap levels built, as a worker does) and uploading
// every prepared level into the texture of the picture before it, as the view's drawing
// thread does for a picture of the same size, against TurboJPEG's bare full decode into
// RGBX in the same run. Goal: the step at most 1.0 x the bare decode. The upload into a new
// texture (a picture of another size) is printed beside it. Each figure is taken on an idle
// process and again with two CPU-burning threads of the benchmark's own.
// Then the same photograph as HEIC, AVIF and WebP (made with ImageMagick's convert, which
// the benchmark needs for them): the step, helper process included, against the library's
// own bare full decode in this process (libheif, libwebp). Goal: at most 1.2 x.
#include "platform/imaging/Imaging.h"

#include <QFile>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QTemporaryDir>

#include <turbojpeg.h>

#ifdef VIMORELLA_BENCH_PHONE_FORMATS
#include <libheif/heif.h>
#include <webp/decode.h>
#endif

#include <QProcess>
#include <QStandardPaths>

#include <functional>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    Imaging::keepPictureMemory();   // as the program runs
    const int runs = 7;

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("photo.jpg"));
    const QByteArray bytes = jpeg(photograph());
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    std::printf("JPEG 4000 x 3000, quality 90: %.2f MB, %d runs each (medians)\n", bytes.size() / 1e6, runs);

    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    if (!context.create() || !context.makeCurrent(&surface)) {
        std::fprintf(stderr, "no OpenGL context\n");
        return 1;
    }
    QOpenGLExtraFunctions *gl = context.extraFunctions();
    std::printf("GL renderer: %s\n", reinterpret_cast<const char *>(gl->glGetString(GL_RENDERER)));
    GLint maxTexture = 0;
    gl->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);

    // What the renderer does with a prepared picture: every level up, no mipmapping on GL;
    // into the storage of the bound texture (`fresh` false) or into new storage.
    const auto uploadLevels = [gl](const Imaging::Picture &picture, bool fresh) {
        gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        int level = 0;
        for (const QImage *image = &picture.image; image;
             image = level < picture.levels.size() ? &picture.levels.at(level) : nullptr, ++level) {
            gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(image->bytesPerLine() / 4));
            if (fresh)
                gl->glTexImage2D(GL_TEXTURE_2D, level, GL_RGBA8, image->width(), image->height(), 0, GL_RGBA,
                                 GL_UNSIGNED_BYTE, image->constBits());
            else
                gl->glTexSubImage2D(GL_TEXTURE_2D, level, 0, 0, image->width(), image->height(), GL_RGBA,
                                    GL_UNSIGNED_BYTE, image->constBits());
        }
        gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        gl->glFinish();
    };
    // Into the texture before it when the sizes match, as the renderer does; else anew.
    GLuint kept = 0;
    QSize keptSize;
    const auto uploadInto = [&](const Imaging::Picture &picture) {
        const bool fresh = !kept || keptSize != picture.size();
        if (fresh) {
            if (kept)
                gl->glDeleteTextures(1, &kept);
            gl->glGenTextures(1, &kept);
            keptSize = picture.size();
        }
        gl->glBindTexture(GL_TEXTURE_2D, kept);
        uploadLevels(picture, fresh);
    };
    // Into a texture of its own.
    const auto upload = [&](const Imaging::Picture &picture) {
        GLuint texture = 0;
        gl->glGenTextures(1, &texture);
        gl->glBindTexture(GL_TEXTURE_2D, texture);
        uploadLevels(picture, true);
        gl->glDeleteTextures(1, &texture);
    };
    const auto prepare = [&] {
        Imaging::Picture picture;
        QString error;
        if (!Imaging::preparePictureFile(path, &picture, maxTexture, &error)) {
            std::fprintf(stderr, "load failed: %s\n", qPrintable(error));
            std::exit(1);
        }
        return picture;
    };
    tjhandle handle = tjInitDecompress();
    std::vector<unsigned char> pixels(size_t(4000) * 3000 * 4);
    const auto bareDecode = [&] {
        if (tjDecompress2(handle, reinterpret_cast<const unsigned char *>(bytes.constData()),
                          static_cast<unsigned long>(bytes.size()), pixels.data(), 4000, 4000 * 4, 3000, TJPF_RGBX,
                          0) != 0) {
            std::fprintf(stderr, "TurboJPEG failed: %s\n", tjGetErrorStr2(handle));
            std::exit(1);
        }
    };

    const Imaging::Picture sample = prepare();
    // GL's first uploads are much slower (its own set-up); a running program pays that once.
    for (int i = 0; i < 3; ++i)
        upload(prepare());
    std::printf("Drawn at %d x %d with %lld mipmap levels below it\n", sample.image.width(), sample.image.height(),
                qlonglong(sample.levels.size()));
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // The step and the bare decode taken in turns, so a machine whose load drifts weighs
    // on both alike.
    const auto measure = [&](const std::function<Imaging::Picture()> &make, const std::function<void()> &bareDecode,
                             const char *bareLabel, double goal, bool details) {
        const Imaging::Picture sample = make();
        for (int burning = 0; burning < 2; ++burning) {
            std::unique_ptr<CpuBurners> burners;
            if (burning)
                burners = std::make_unique<CpuBurners>(2);
            std::vector<double> steps, bares, uploads;
            uploadInto(make());
            bareDecode();
            for (int run = 0; run < runs; ++run) {
                QElapsedTimer clock;
                clock.start();
                const Imaging::Picture picture = make();
                uploadInto(picture);
                steps.push_back(clock.nsecsElapsed() / 1e6);
                clock.start();
                upload(picture);
                uploads.push_back(clock.nsecsElapsed() / 1e6);
                clock.start();
                bareDecode();
                bares.push_back(clock.nsecsElapsed() / 1e6);
            }
            const double step = median(steps), bare = median(bares);
            std::printf("%s\n", burning ? "With two CPU-burning threads:" : "Idle:");
            std::printf("  picture step (prepare + upload):          %8.1f ms\n", step);
            if (details) {
                const double prepareMs = medianMs(runs, [&] { make(); });
                const double uploadMs = medianMs(runs, [&] { uploadInto(sample); });
                std::printf("    prepare, on a worker:                   %8.1f ms\n", prepareMs);
                std::printf("    upload of every level, drawing thread:  %8.1f ms (into a new texture: %.1f ms)\n",
                            uploadMs, median(uploads));
            }
            std::printf("  %-41s%8.1f ms\n", bareLabel, bare);
            std::printf("  step / bare decode = %.2f  (goal <= %.2f)\n", step / bare, goal);
        }
    };
    measure(prepare, bareDecode, "TurboJPEG bare full decode to RGBX:", 1.0, true);

#ifdef VIMORELLA_BENCH_PHONE_FORMATS
    const QString convert = QStandardPaths::findExecutable(QStringLiteral("convert"));
    struct Phone
    {
        const char *name, *suffix, *library;
        QStringList options;
    };
    const Phone phones[] = {
        {"HEIC", "heic", "libheif", {QStringLiteral("-quality"), QStringLiteral("90")}},
        {"AVIF", "avif", "libheif", {QStringLiteral("-define"), QStringLiteral("heic:speed=8"), QStringLiteral("-quality"), QStringLiteral("90")}},
        {"WebP", "webp", "libwebp", {QStringLiteral("-quality"), QStringLiteral("90")}},
    };
    for (const Phone &phone : phones) {
        const QString file = dir.filePath(QStringLiteral("photo.") + QLatin1String(phone.suffix));
        if (convert.isEmpty()
            || QProcess::execute(convert, QStringList{path} + phone.options + QStringList{file}) != 0) {
            std::printf("\n%s: not measured, ImageMagick's convert cannot write it here (apt-get install imagemagick)\n", phone.name);
            continue;
        }
        QFile in(file);
        if (!in.open(QIODevice::ReadOnly))
            return 1;
        const QByteArray encoded = in.readAll();
        std::printf("\n%s 4000 x 3000 of the same photograph: %.2f MB\n", phone.name, encoded.size() / 1e6);
        const auto make = [&] {
            Imaging::Picture picture;
            QString error;
            if (!Imaging::preparePictureFile(file, &picture, maxTexture, &error)) {
                std::fprintf(stderr, "load failed: %s\n", qPrintable(error));
                std::exit(1);
            }
            return picture;
        };
        const auto *data = reinterpret_cast<const uint8_t *>(encoded.constData());
        const auto bare = [&] {
            if (std::strcmp(phone.library, "libwebp") == 0) {
                int width = 0, height = 0;
                uint8_t *rgba = WebPDecodeRGBA(data, size_t(encoded.size()), &width, &height);
                if (!rgba)
                    std::exit(1);
                WebPFree(rgba);
                return;
            }
            heif_context *heif = heif_context_alloc();
            heif_image_handle *handle = nullptr;
            heif_image *image = nullptr;
            if (heif_context_read_from_memory_without_copy(heif, data, size_t(encoded.size()), nullptr).code
                    != heif_error_Ok
                || heif_context_get_primary_image_handle(heif, &handle).code != heif_error_Ok
                || heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code
                       != heif_error_Ok)
                std::exit(1);
            heif_image_release(image);
            heif_image_handle_release(handle);
            heif_context_free(heif);
        };
        const std::string label = std::string(phone.library) + " bare full decode to RGB(A):";
        measure(make, bare, label.c_str(), 1.2, false);
    }
#endif
    tjDestroy(handle);
    if (kept)
        gl->glDeleteTextures(1, &kept);
    context.doneCurrent();
    return 0;
}

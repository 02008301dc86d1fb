// Prints medians of the picture step for a 4000 x 3000 JPEG (quality 90): preparing it
// (decoded at the drawn size, oriented, mipmap levels built, as a worker does) and uploading
// every prepared level into the texture of the picture before it, as the view's drawing
// thread does for a picture of the same size, against TurboJPEG's bare full decode into
// RGBX in the same run. Goal: the step at most 1.0 x the bare decode. The upload into a new
// texture (a picture of another size) is printed beside it. Each figure is taken on an idle
// process and again with two CPU-burning threads of the benchmark's own.
#include "platform/imaging/Imaging.h"

#include <QFile>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QTemporaryDir>

#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BenchSupport.h"

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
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
    for (int burning = 0; burning < 2; ++burning) {
        std::unique_ptr<CpuBurners> burners;
        if (burning)
            burners = std::make_unique<CpuBurners>(2);
        // The step and the bare decode taken in turns, so a machine whose load drifts
        // weighs on both alike.
        std::vector<double> steps, bares, uploads;
        uploadInto(prepare());
        bareDecode();
        for (int run = 0; run < runs; ++run) {
            QElapsedTimer clock;
            clock.start();
            const Imaging::Picture picture = prepare();
            uploadInto(picture);
            steps.push_back(clock.nsecsElapsed() / 1e6);
            clock.start();
            upload(picture);
            uploads.push_back(clock.nsecsElapsed() / 1e6);
            clock.start();
            bareDecode();
            bares.push_back(clock.nsecsElapsed() / 1e6);
        }
        const auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const double step = median(steps), bare = median(bares);
        const double prepareMs = medianMs(runs, [&] { prepare(); });
        const double uploadMs = medianMs(runs, [&] { uploadInto(sample); });
        std::printf("%s\n", burning ? "With two CPU-burning threads:" : "Idle:");
        std::printf("  picture step (prepare + upload):          %8.1f ms\n", step);
        std::printf("    prepare, on a worker:                   %8.1f ms\n", prepareMs);
        std::printf("    upload of every level, drawing thread:  %8.1f ms (into a new texture: %.1f ms)\n", uploadMs,
                    median(uploads));
        std::printf("  TurboJPEG bare full decode to RGBX:       %8.1f ms\n", bare);
        std::printf("  step / bare decode = %.2f  (goal <= 1.00)\n", step / bare);
    }
    tjDestroy(handle);
    if (kept)
        gl->glDeleteTextures(1, &kept);
    context.doneCurrent();
    return 0;
}

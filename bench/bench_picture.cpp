// Prints medians of three ways to get a 4000 x 3000 JPEG (quality 90) ready:
//  (a) Imaging::loadPictureFile plus upload to a GL texture with mipmaps,
//  (b) TurboJPEG's bare decode into RGBX in memory,
//  (c) QImageReader's decode,
// and the ratios; the goal is (a) within 1.5 x of (b).
#include "Imaging.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QTemporaryDir>

#include <turbojpeg.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <functional>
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
    GLuint texture = 0;
    gl->glGenTextures(1, &texture);
    gl->glBindTexture(GL_TEXTURE_2D, texture);
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);

    const double loadAndUpload = medianMs(runs, [&] {
        QImage image;
        QString error;
        if (!Imaging::loadPictureFile(path, &image, maxTexture, &error)) {
            std::fprintf(stderr, "load failed: %s\n", qPrintable(error));
            std::exit(1);
        }
        gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, image.width(), image.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                         image.constBits());
        gl->glGenerateMipmap(GL_TEXTURE_2D);
        gl->glFinish();
    });
    const double loadMs = medianMs(runs, [&] {
        QImage image;
        Imaging::loadPictureFile(path, &image, maxTexture);
    });

    // The GL side alone, on a picture already loaded.
    QImage loaded;
    Imaging::loadPictureFile(path, &loaded, maxTexture);
    const double uploadMs = medianMs(runs, [&] {
        gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, loaded.width(), loaded.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                         loaded.constBits());
        gl->glFinish();
    });
    const double mipmapMs = medianMs(runs, [&] {
        gl->glGenerateMipmap(GL_TEXTURE_2D);
        gl->glFinish();
    });
    // Storage allocated once and refilled: what a renderer that keeps its
    // texture for same-sized pictures would do.
    GLuint fixedTexture = 0;
    gl->glGenTextures(1, &fixedTexture);
    gl->glBindTexture(GL_TEXTURE_2D, fixedTexture);
    int levels = 1;
    for (int side = qMax(loaded.width(), loaded.height()); side > 1; side /= 2)
        ++levels;
    gl->glTexStorage2D(GL_TEXTURE_2D, levels, GL_RGBA8, loaded.width(), loaded.height());
    const double subUploadMs = medianMs(runs, [&] {
        gl->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, loaded.width(), loaded.height(), GL_RGBA, GL_UNSIGNED_BYTE,
                            loaded.constBits());
        gl->glGenerateMipmap(GL_TEXTURE_2D);
        gl->glFinish();
    });
    gl->glDeleteTextures(1, &fixedTexture);
    loaded = QImage();

    tjhandle handle = tjInitDecompress();
    std::vector<unsigned char> pixels(size_t(4000) * 3000 * 4);
    const double bare = medianMs(runs, [&] {
        if (tjDecompress2(handle, reinterpret_cast<const unsigned char *>(bytes.constData()),
                          static_cast<unsigned long>(bytes.size()), pixels.data(), 4000, 4000 * 4, 3000, TJPF_RGBX,
                          0) != 0) {
            std::fprintf(stderr, "TurboJPEG failed: %s\n", tjGetErrorStr2(handle));
            std::exit(1);
        }
    });
    tjDestroy(handle);

    const double qt = medianMs(runs, [&] {
        QImageReader reader(path);
        reader.setAllocationLimit(int(Imaging::allocationLimitMiB()));
        QImage image = reader.read();
        if (image.isNull()) {
            std::fprintf(stderr, "QImageReader failed\n");
            std::exit(1);
        }
    });

    gl->glDeleteTextures(1, &texture);
    context.doneCurrent();

    std::printf("(a) loadPictureFile + texture upload + mipmaps: %8.1f ms\n", loadAndUpload);
    std::printf("    of which loadPictureFile alone:             %8.1f ms\n", loadMs);
    std::printf("    glTexImage2D alone:                         %8.1f ms\n", uploadMs);
    std::printf("    glGenerateMipmap alone:                     %8.1f ms\n", mipmapMs);
    std::printf("    glTexSubImage2D + mipmaps into kept storage: %7.1f ms\n", subUploadMs);
    std::printf("(b) TurboJPEG bare decode to RGBX:              %8.1f ms\n", bare);
    std::printf("(c) QImageReader decode:                        %8.1f ms\n", qt);
    std::printf("(a)/(b) = %.2f  (goal <= 1.50)\n", loadAndUpload / bare);
    std::printf("loadPictureFile/(b) = %.2f\n", loadMs / bare);
    std::printf("(c)/(b) = %.2f\n", qt / bare);
    return 0;
}

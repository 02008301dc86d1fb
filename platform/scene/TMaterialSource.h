#pragma once

#include <QColor>
#include <QImage>
#include <QObject>

// Base of the materials. Materials are not in the scene tree; shapes refer to
// them, and any change emits changed() so that those shapes redraw.
//
// The texture is kept on the CPU as given (other parts of the program read it
// back) and uploaded by each view when textureSerial() changes. A null
// texture draws as a plain white surface.
class TMaterialSource : public QObject
{
    Q_OBJECT
public:
    enum class Kind { Light, Color, Texture };

    explicit TMaterialSource(QObject *parent = nullptr);

    virtual Kind kind() const = 0;

    QImage texture() const { return m_texture; }
    void setTexture(const QImage &image);

    // Unique over the whole process and renewed by every setTexture(), so a
    // view can tell a changed picture (even in a recycled material) apart.
    quint64 textureSerial() const { return m_textureSerial; }

signals:
    void changed();

private:
    QImage m_texture;
    quint64 m_textureSerial;
};

#include "platform/widgets/TColorPanel.h"

#include "platform/widgets/TColorBox.h"
#include "platform/widgets/TColorPicker.h"
#include "platform/widgets/TColorQuad.h"

TColorPanel::TColorPanel(QWidget *parent)
    : QWidget(parent)
    , m_picker(new TColorPicker(this))
    , m_quad(new TColorQuad(this))
    , m_box(new TColorBox(this))
{
    m_picker->setColorQuad(m_quad);
    m_quad->setColorBox(m_box);
    m_box->setColor(Qt::white);
    // The swatch and the picker's hue both follow the field; a change made by the
    // user reaches the outside once, through the field.
    connect(m_quad, &TColorQuad::colorChanged, this, [this] {
        if (!m_settingColor)
            userPicked();
    });
    resize(sizeHint());
}

QColor TColorPanel::color() const
{
    return m_box->color();
}

void TColorPanel::setColor(const QColor &color)
{
    if (!color.isValid())
        return;
    QColor opaque = color.toRgb();
    opaque.setAlpha(255);
    m_settingColor = true;
    const QColor hsl = opaque.toHsl();
    // Greys have no hue; keep the strip where the user left it.
    if (hsl.hslHueF() >= 0.0f)
        m_picker->setHue(hsl.hslHueF());
    m_quad->setSat(hsl.hslSaturationF());
    m_quad->setLum(hsl.lightnessF());
    // The exact colour, not its HSL round trip.
    m_box->setColor(opaque);
    m_settingColor = false;
}

void TColorPanel::userPicked()
{
    emit colorChanged(color());
}

QSize TColorPanel::sizeHint() const
{
    return QSize(150, 45);
}

void TColorPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Strip | field | swatch, each the full height, with a small gap between them.
    const int gap = 3;
    const int w = width();
    const int h = height();
    const int stripW = qMax(8, w * 15 / 100);
    const int boxW = qMax(10, w * 22 / 100);
    const int quadW = qMax(10, w - stripW - boxW - 2 * gap);
    m_picker->setGeometry(0, 0, stripW, h);
    m_quad->setGeometry(stripW + gap, 0, quadW, h);
    m_box->setGeometry(stripW + gap + quadW + gap, 0, w - (stripW + quadW + 2 * gap), h);
}

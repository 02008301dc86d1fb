#pragma once

#include <QPainterPath>
#include <QSize>
#include <QToolButton>

enum class TGlyphDirection { Up, Down, Left, Right };

// A flat round button that keeps clicking while held down, showing a chevron.
// The chevron is painted by the button itself, so a click on it is the button's click.
// The style sheet finds it through the property styleLookup="transparentcirclebuttonstyle".
class TSpeedButton : public QToolButton
{
    Q_OBJECT
    Q_PROPERTY(QColor glyphColor READ glyphColor WRITE setGlyphColor)

public:
    explicit TSpeedButton(QWidget *parent = nullptr);

    TGlyphDirection glyphDirection() const { return m_direction; }
    QSize glyphSize() const { return m_glyphSize; }
    void setGlyph(TGlyphDirection direction, const QSize &glyphSize);

    // The closed chevron outline (six corners, even stroke) pointing `direction`,
    // stretched to fill `bounds`.
    static QPainterPath chevronPath(TGlyphDirection direction, const QRectF &bounds);
    // Where the glyph is drawn: glyphSize() centred on the button.
    QRectF glyphRect() const;

    QColor glyphColor() const { return m_glyphColor; }
    void setGlyphColor(const QColor &color);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    TGlyphDirection m_direction = TGlyphDirection::Up;
    QSize m_glyphSize{24, 20};
    QColor m_glyphColor{0x3a, 0x44, 0x50};
};

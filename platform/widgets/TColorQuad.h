#pragma once

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QWidget>

class TColorBox;

// The saturation/luminance field for one hue: saturation grows to the right,
// luminance from the bottom (0) to the top (1). All four components are 0 … 1.
class TColorQuad : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(double hue READ hue WRITE setHue)
    Q_PROPERTY(double sat READ sat WRITE setSat)
    Q_PROPERTY(double lum READ lum WRITE setLum)
    Q_PROPERTY(double alpha READ alpha WRITE setAlpha)

public:
    explicit TColorQuad(QWidget *parent = nullptr);

    // Setters clamp into 0 … 1 (a hue of 1 is the same red as 0) and ignore NaN.
    // Each one that changes the colour emits colorChanged and repaints the swatch.
    double hue() const { return m_hue; }
    void setHue(double hue);
    double sat() const { return m_sat; }
    void setSat(double sat);
    double lum() const { return m_lum; }
    void setLum(double lum);
    double alpha() const { return m_alpha; }
    void setAlpha(double alpha);

    // HSL → RGB of the current components.
    QColor color() const;
    static QColor hslToRgb(double hue, double sat, double lum, double alpha = 1.0);

    // The swatch that shows this field's colour. It is given the colour whenever the
    // colour changes, not when it is assigned, so a colour set on the swatch
    // beforehand (the start colour) stays until the user picks one.
    TColorBox *colorBox() const;
    void setColorBox(TColorBox *box);
    // Puts the current colour on the swatch even if it did not change; a pick by the
    // user always ends with the swatch showing the field's colour.
    void showInColorBox();

    // The point of the field that shows sat/lum, and the reverse; for tests.
    QPoint positionFor(double sat, double lum) const;

    QSize sizeHint() const override;

signals:
    // After a press/drag in the field set sat and lum, on release.
    void clicked();
    void colorChanged(const QColor &color);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void pickAt(const QPoint &pos);
    void setComponents(double hue, double sat, double lum, double alpha);

    double m_hue = 0.0;
    double m_sat = 0.5;
    double m_lum = 0.9;
    double m_alpha = 1.0;
    bool m_pressed = false;
    QPointer<TColorBox> m_colorBox;
    QImage m_field; // cached sat/lum gradient for m_hue
    double m_fieldHue = -1.0;
};

#pragma once

#include <QColor>
#include <QWidget>

class TColorPicker;
class TColorQuad;
class TColorBox;

// Hue strip, saturation/luminance field and swatch in one compact control, laid out
// side by side so it fits a tool bar. Always opaque: there is no alpha part.
class TColorPanel : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit TColorPanel(QWidget *parent = nullptr);

    QColor color() const;
    // Shows the colour (alpha dropped) without emitting colorChanged: only the user's
    // picks count as a change.
    void setColor(const QColor &color);

    TColorPicker *picker() const { return m_picker; }
    TColorQuad *quad() const { return m_quad; }
    TColorBox *box() const { return m_box; }

    QSize sizeHint() const override;

signals:
    // A click or drag in the strip or the field changed the colour.
    void colorChanged(const QColor &color);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void userPicked();

    TColorPicker *m_picker = nullptr;
    TColorQuad *m_quad = nullptr;
    TColorBox *m_box = nullptr;
    bool m_settingColor = false;
};

#pragma once
// The show's state that the windows share: the picture and music lists and their
// cursors, the staged shape, pause and the display time. The stage, the Tools window and
// the keys read and write it; whoever shows a part of it listens to its signals.

#include <QColor>
#include <QObject>
#include <QString>

#include <array>

// An int that tells its model when it changes. It reads and writes like the plain int it
// replaces (`= 0`, `++`, `+= 2`, comparisons), so the show's handlers keep their form.
class ShowCounter
{
public:
    ShowCounter(class ShowModel *owner, void (ShowModel::*changed)()) : m_owner(owner), m_changed(changed) {}
    ShowCounter(const ShowCounter &) = delete;
    ShowCounter &operator=(const ShowCounter &other) { return *this = other.m_value; }

    operator int() const { return m_value; }
    ShowCounter &operator=(int value);
    ShowCounter &operator+=(int by) { return *this = m_value + by; }
    ShowCounter &operator-=(int by) { return *this = m_value - by; }
    ShowCounter &operator++() { return *this += 1; }
    ShowCounter &operator--() { return *this -= 1; }
    int operator++(int) { const int was = m_value; *this += 1; return was; }
    int operator--(int) { const int was = m_value; *this -= 1; return was; }

private:
    class ShowModel *m_owner;
    void (ShowModel::*m_changed)();
    int m_value = 0;
};

class ShowModel : public QObject
{
    Q_OBJECT
public:
    explicit ShowModel(QObject *parent = nullptr);

    // The lists, filled from the front; the counts say how far.
    std::array<QString, 93> MUSIC_ARR;
    std::array<QString, 193> PICTURE_ARR;
    ShowCounter PICTURE_CTN{this, &ShowModel::picturesChanged};
    ShowCounter CURPATH_CTN{this, &ShowModel::pictureCursorChanged};
    ShowCounter MUSIC_CTN{this, &ShowModel::musicChanged};
    ShowCounter MPLAY_CTN{this, &ShowModel::musicCursorChanged};
    // The staged shape's index (0 cube … 6 plane).
    ShowCounter SHAPE_FLG{this, &ShowModel::stagedShapeChanged};

    // The picture the cursor points at ("" before the first step or past the end).
    QString currentPicture() const;

    bool paused() const { return m_paused; }
    void setPaused(bool paused);
    // Seconds each picture stays.
    int displaySeconds() const { return m_displaySeconds; }
    void setDisplaySeconds(int seconds);
    // The staged shape's size, which the Tools window's sliders show.
    void setStagedSize(float depth, float height, float width);
    // How the staged shape's next picture comes: None, CrossFade, Turn, FadeThrough (the
    // order of the menu and of T), and in how many seconds (0.2 … 3).
    enum class Transition { None, CrossFade, Turn, FadeThrough };
    static constexpr int kTransitionCount = 4;
    Transition transition() const { return m_transition; }
    void setTransition(Transition transition);
    double transitionSeconds() const { return m_transitionSeconds; }
    void setTransitionSeconds(double seconds);
    // Its name as the menu and the note on the stage say it.
    static QString transitionName(Transition transition);

    // The colour in the Tools window's colour box.
    QColor chosenColor() const { return m_chosenColor; }
    void setChosenColor(const QColor &color);

signals:
    void picturesChanged();
    void pictureCursorChanged();
    void musicChanged();
    void musicCursorChanged();
    void stagedShapeChanged();
    void pausedChanged(bool paused);
    void displaySecondsChanged(int seconds);
    void stagedSizeChanged(float depth, float height, float width);
    void chosenColorChanged(const QColor &color);
    void transitionChanged();

private:
    QColor m_chosenColor;
    Transition m_transition = Transition::None;
    double m_transitionSeconds = 0.8;
    bool m_paused = false;
    int m_displaySeconds = 5;
};

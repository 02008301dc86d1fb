#pragma once

#include "platform/imaging/Imaging.h"

#include <QColor>
#include <QDialog>
#include <QImage>
#include <QLabel>   // callers read Label2->text()
#include <QStringList>

#include <functional>
#include <optional>

class QComboBox;
class QListWidget;
class QShowEvent;
class QSplitter;
class QStatusBar;
class QToolBar;
class QWidget;
class TColorPanel;
class TCornerButton;
class TCube;
class TFloatAnimation;
class TTextureMaterialSource;
class TViewport3D;
class THttpClient;

// The Internet photos window: an editable list of picture addresses, a preview of the
// fetched picture on a spinning cube, and Select to hand that picture to the stage.
// Shown modally by the Tools window's Internet button.
class TGetUrl1 : public QDialog
{
    Q_OBJECT
public:
    explicit TGetUrl1(QWidget *parent = nullptr);
    ~TGetUrl1() override;

    // Controls and components, by their names in the window definition.
    QToolBar *ToolBar1 = nullptr;
    TCornerButton *SelectBtn = nullptr;
    QComboBox *CMBURL = nullptr;
    TColorPanel *ColorPanel1 = nullptr;
    TCornerButton *CloseBtn = nullptr;
    TCornerButton *HelpBtn = nullptr;
    QStatusBar *StatusBar1 = nullptr;
    QLabel *Label2 = nullptr;
    QListWidget *ListBox1 = nullptr;
    QSplitter *Splitter1 = nullptr;
    TViewport3D *Viewport3D1 = nullptr;
    TCube *Cube1 = nullptr;
    TFloatAnimation *FloatAnimation1 = nullptr;
    TTextureMaterialSource *TextureMaterialSource1 = nullptr;
    QImage Image1;   // hidden picture holder: receives each decoded picture
    THttpClient *HTTP1 = nullptr;

    // Window events.
    void FormShow(QObject *Sender = nullptr);
    void FormClose(QObject *Sender = nullptr);

    // Control events.
    void SelectBtnClick(QObject *Sender = nullptr);
    void CloseBtnClick(QObject *Sender = nullptr);
    void ColorPanel1Change(QObject *Sender = nullptr);
    void ListBox1Click(QObject *Sender = nullptr);
    void ListBox1KeyDown(QObject *Sender, quint16 &Key, QChar &KeyChar, Qt::KeyboardModifiers Shift);
    void CMBURLKeyDown(QObject *Sender, quint16 &Key, QChar &KeyChar, Qt::KeyboardModifiers Shift);
    void Viewport3D1Resize(QObject *Sender = nullptr);
    void HelpBtnClick(QObject *Sender = nullptr);

    // The picture the preview cube shows (what Select hands to the stage), with its
    // whole-picture bytes.
    Imaging::Picture previewPicture() const;

    // The built-in address list, in order.
    static QStringList defaultAddresses();
    // Where the address list is kept between runs.
    static QString addressFilePath();
    // The window's own background fill (the stage window's colour at the last showing).
    QColor fillColor() const { return m_fill; }

    void done(int r) override;

    // A fetch is under way: its answer or its picture has not come yet.
    bool FetchUnderWay() const { return bool(m_then); }

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class TestInternet;

    // Fetches the picture at Url; `then` runs with true when the GET succeeded (the
    // picture has landed in Image1 and the preview) and with false when it failed. A
    // body that is no picture reaches the error report as "Loading bitmap failed." and
    // `then` does not run. A later fetch replaces one under way: that one is not shown
    // and its `then` runs with false.
    void FetchPicture(const QString &Url, std::function<void(bool fetched)> then);
    // `then` runs with true when the address is not to be added: already listed (ASCII
    // case ignored, said at once) or not fetchable.
    void UrlRejected(const QString &Url, std::function<void(bool rejected)> then);
    // Ends a fetch that got an answer: the holder, the preview, then what comes next.
    void ShowFetched(quint64 fetch, const std::optional<Imaging::Picture> &picture, bool empty);
    // Ends the fetch under way, if it is still `fetch`, with what comes next.
    std::function<void(bool)> takeThen(quint64 fetch);

    void buildControls();
    void placeToolBarButtons();

    QColor m_fill{Qt::white};
    // Set when the address file existed but could not be read at this showing.
    bool m_readFailed = false;
    bool m_inListRelease = false;
    // The last picture fetched, as Image1 holds it plus its whole-picture bytes.
    Imaging::Picture m_fetched;
    // Counts fetches, so the decode of one replaced by a later fetch is not shown.
    quint64 m_fetches = 0;
    std::function<void(bool)> m_then;   // what comes after the fetch under way
};

extern TGetUrl1 *GetUrl1;

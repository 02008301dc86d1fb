#pragma once

#include <QWidget>

class QListWidget;
class QListWidgetItem;
class QGroupBox;
class QRadioButton;
class QSpinBox;
class TTrackBar;
class TColorPicker;
class TColorQuad;
class TColorBox;
class TCornerButton;
class TSpeedButton;
class TPadLayout;
class TOpenDialog;

// The Tools window: the main window, a narrow control panel beside the stage window.
class ShowModel;

class TControl1 : public QWidget
{
    Q_OBJECT
public:
    explicit TControl1(QWidget *parent = nullptr);
    ~TControl1() override;

    // Show state owned by the Tools window.
    QString ROOTPATH;
    QString FILE_DELIM;

    // Controls, by their names in the window definition.
    TPadLayout *LayoutNavigator = nullptr;
    TSpeedButton *SBUp = nullptr;
    TSpeedButton *SBDown = nullptr;
    TSpeedButton *SBLeft = nullptr;
    TSpeedButton *SBRight = nullptr;
    TPadLayout *Layout1 = nullptr;
    TSpeedButton *ROTATEUP = nullptr;
    TSpeedButton *ROTATEDOWN = nullptr;
    TSpeedButton *ROTATELEFT = nullptr;
    TSpeedButton *ROTATERIGHT = nullptr;
    QListWidget *ListBox1 = nullptr;
    QListWidget *ListBox2 = nullptr;
    TColorPicker *ColorPicker1 = nullptr;
    TColorQuad *ColorQuad1 = nullptr;
    TColorBox *ColorBox1 = nullptr;
    QGroupBox *GRPCOLOR = nullptr;
    QRadioButton *RDBACK = nullptr;
    QRadioButton *RDLIGHT = nullptr;
    TTrackBar *TrackBar1 = nullptr;
    TTrackBar *TrackBar2 = nullptr;
    TTrackBar *TrackBar3 = nullptr;
    QSpinBox *SpinBox1 = nullptr;
    QSpinBox *SpinBox2 = nullptr;
    TCornerButton *OpenBtn = nullptr;
    TCornerButton *InternetBtn = nullptr;
    TCornerButton *SendBtn = nullptr;
    TCornerButton *HelpBtn = nullptr;
    TOpenDialog *OpenDialog1 = nullptr;

    // Window events.
    void FormCreate(QObject *Sender = nullptr);
    void FormShow(QObject *Sender = nullptr);
    void FormResize(QObject *Sender = nullptr);

    // Control events.
    void ListBox1DblClick(QObject *Sender = nullptr);
    void ListBox2ItemClick(QObject *Sender, QListWidgetItem *Item);
    void SpinBox1Change(QObject *Sender = nullptr);
    void SpinBox2Change(QObject *Sender = nullptr);

    // Shows the show's state where this window has a place for it: the colour box and
    // the staged shape's sliders.
    void WatchShow(ShowModel *show);
    void TrackBar1Change(QObject *Sender = nullptr);
    void SBUpClick(QObject *Sender = nullptr);
    void SBDownClick(QObject *Sender = nullptr);
    void SBLeftClick(QObject *Sender = nullptr);
    void SBRightClick(QObject *Sender = nullptr);
    void ROTATEUPClick(QObject *Sender = nullptr);
    void ROTATEDOWNClick(QObject *Sender = nullptr);
    void ROTATELEFTClick(QObject *Sender = nullptr);
    void ROTATERIGHTClick(QObject *Sender = nullptr);
    void ColorPicker1Click(QObject *Sender = nullptr);
    void ColorQuad1Click(QObject *Sender = nullptr);
    void OpenBtnClick(QObject *Sender = nullptr);
    void InternetBtnClick(QObject *Sender = nullptr);
    void SendBtnClick(QObject *Sender = nullptr);
    void HelpBtnClick(QObject *Sender = nullptr);

    // Opens files and folders as the Open button does with a choice of them; a folder gives
    // its pictures and music in natural name order, its sub-folders' too when recursive.
    void OpenPaths(const QStringList &paths, bool recursive = false);

    // The style sheet shared by the four 2D windows.
    static QString styleSheetText();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void buildControls();
    void setTabOrders();
    void applyAnchors();

    struct Anchor {
        QWidget *widget;
        int rightGap;      // distance to the right edge at the designed size
        bool stretch;      // left and right anchored
        double centreY;    // vertical centre as a share of the client height (neither top nor bottom)
    };
    QList<Anchor> m_anchors;
    bool m_built = false;
};

extern TControl1 *Control1;

#pragma once
// Pictures from files (and from bytes held under a list path) made ready on the picture
// pool and put on a material: one the show will want next is made ready ahead, one at a
// time and never beside a picture the user waits for, and a newer picture for a material
// wins over one still decoding. Also counts the other pictures under way (from peers and
// phones), so what is made ahead waits for them too.

#include "platform/imaging/Imaging.h"

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class TLightMaterialSource;

class PictureLoader : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The bytes held in memory under a list path (a picture received from a phone), or
    // none; such a path is never looked for on disk.
    using HeldBytes = std::function<QByteArray(const QString &path)>;
    using IsHeldPath = std::function<bool(const QString &path)>;
    void setHeld(HeldBytes bytes, IsHeldPath isHeld);
    // The largest side a picture is made ready at (the view's texture limit).
    void setMaxSide(int maxSide) { m_maxSide = maxSide; }

    // Where a picture made ready goes before it is put on its material: the gate calls
    // show when it is to appear (a leader tells its followers first). None: at once.
    using Gate = std::function<void(const Imaging::Picture &picture, std::function<void()> show)>;
    void setGate(Gate gate) { m_gate = std::move(gate); }

    // Makes the picture at path ready and puts it on material: shown() follows when it
    // is there, damaged() when it is there but does not decode, nothing when it is
    // missing or a newer picture was reserved for the material meanwhile.
    void load(TLightMaterialSource *material, const QString &path);
    // Pictures under way for the stage, the other ones included.
    int pending() const { return m_pending; }
    void otherStarted() { ++m_pending; }
    // With startAhead false, another picture takes its place at once.
    void otherEnded(bool startAhead = true);

    // Asks for path to be made ready ahead of its load; the newest wish wins.
    void prepareAhead(const QString &path);
    // Lets go of the wish and of what was made ready.
    void dropAhead();
    // The path made ready ahead, once it is ready (empty otherwise).
    QString ahead() const;

    struct Prepared
    {
        std::optional<Imaging::Picture> picture;
        // Why a picture that is there did not decode; empty when it decoded or is missing.
        QString damage;
        qint64 fileSize = -1;
        qint64 fileModified = -1;
        // Off the user-interface thread: it asks the file system.
        bool fileUnchanged(const QString &path) const;
    };
    // The work itself, on any thread: held bytes when given, else the file.
    static Prepared prepare(const QString &path, const QByteArray &held, bool heldPath, int maxSide);

signals:
    void shown(const QString &path);
    void damaged(const QString &path, const QString &why);

private:
    void startAhead();

    struct Ahead
    {
        QString path;
        QByteArray held;
        int maxSide = 0;
        QFuture<Prepared> future;
        bool isOf(const QString &picturePath, const QByteArray &heldBytes, int side) const;
    };
    Gate m_gate;
    HeldBytes m_heldBytes;
    IsHeldPath m_isHeld;
    int m_maxSide = 16384;
    int m_pending = 0;
    Ahead m_ahead;
    QString m_wanted;   // begun once no picture is being decoded, for the stage or ahead
};

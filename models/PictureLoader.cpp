#include "models/PictureLoader.h"

#include "platform/imaging/PictureTask.h"
#include "platform/scene/TLightMaterialSource.h"

#include <QDateTime>
#include <QFileInfo>
#include <QPointer>

#include <utility>

void PictureLoader::setHeld(HeldBytes bytes, IsHeldPath isHeld)
{
    m_heldBytes = std::move(bytes);
    m_isHeld = std::move(isHeld);
}

PictureLoader::Prepared PictureLoader::prepare(const QString &path, const QByteArray &held, bool heldPath, int maxSide)
{
    Prepared prepared;
    if (held.isEmpty() && heldPath)
        return prepared; // its bytes are gone with its list: nothing on disk stands in
    if (held.isEmpty()) {
        // Taken before the read: a change during it shows as a change afterwards.
        const QFileInfo info(path);
        prepared.fileSize = info.size();
        prepared.fileModified = info.lastModified().toMSecsSinceEpoch();
    }
    Imaging::Picture picture;
    QString error;
    const bool ok = held.isEmpty() ? Imaging::preparePictureFile(path, &picture, maxSide, &error)
                                   : Imaging::preparePictureData(held, &picture, maxSide, &error);
    if (ok)
        prepared.picture = std::move(picture);
    else if (!held.isEmpty() || prepared.fileSize > 0)
        prepared.damage = error;
    return prepared;
}

bool PictureLoader::Prepared::fileUnchanged(const QString &path) const
{
    const QFileInfo info(path);
    return info.exists() && info.size() == fileSize && info.lastModified().toMSecsSinceEpoch() == fileModified;
}

bool PictureLoader::Ahead::isOf(const QString &picturePath, const QByteArray &heldBytes, int side) const
{
    return future.isValid() && path == picturePath && maxSide == side && held.constData() == heldBytes.constData();
}

void PictureLoader::load(TLightMaterialSource *material, const QString &path)
{
    // Decoded, scaled and mipmapped on a worker; this thread only shows the result.
    const quint64 reservation = material->reservePicture();
    const int maxSide = m_maxSide;
    ++m_pending;
    const QByteArray held = m_heldBytes ? m_heldBytes(path) : QByteArray();
    const bool heldPath = m_isHeld && m_isHeld(path);
    QFuture<Prepared> work;
    if (m_ahead.isOf(path, held, maxSide)) {
        // Made ready ahead: used as it is unless its file has changed since.
        work = std::exchange(m_ahead, {}).future.then(
            Imaging::picturePool(), [path, held, heldPath, maxSide](const Prepared &ahead) {
                if (!held.isEmpty() || (ahead.picture && ahead.fileUnchanged(path)))
                    return ahead;
                return prepare(path, held, heldPath, maxSide);
            });
    } else {
        work = Imaging::startPictureTask([path, held, heldPath, maxSide] { return prepare(path, held, heldPath, maxSide); });
    }
    Imaging::whenPictureTaskDone(this, work, [this, material, reservation, path](const Prepared &prepared) {
        --m_pending;
        // A failed or superseded load leaves everything as it was; a picture that is there
        // but does not decode (damaged, or its decoder gave up) is said.
        if (prepared.picture && m_gate) {
            QPointer<PictureLoader> self(this);
            const Imaging::Picture picture = *prepared.picture;
            m_gate(picture, [self, material, reservation, path, picture] {
                if (self && material->setReservedTexture(reservation, picture))
                    emit self->shown(path);
            });
        } else if (prepared.picture && material->setReservedTexture(reservation, *prepared.picture))
            emit shown(path);
        else if (!prepared.damage.isEmpty())
            emit damaged(path, prepared.damage);
        startAhead();
    });
}

void PictureLoader::otherEnded(bool startAheadNow)
{
    --m_pending;
    if (startAheadNow)
        startAhead(); // waited for the decoder to be free
}

void PictureLoader::prepareAhead(const QString &path)
{
    m_wanted = path;
    startAhead();
}

void PictureLoader::dropAhead()
{
    m_wanted.clear();
    m_ahead = {};
}

QString PictureLoader::ahead() const
{
    return m_ahead.future.isFinished() ? m_ahead.path : QString();
}

void PictureLoader::startAhead()
{
    // Not beside a picture the user waits for: it would take the decoder's core.
    if (m_wanted.isEmpty() || m_pending > 0)
        return;
    const QByteArray held = m_heldBytes ? m_heldBytes(m_wanted) : QByteArray();
    const int maxSide = m_maxSide;
    if (m_ahead.isOf(m_wanted, held, maxSide)) {
        m_wanted.clear();
        return;
    }
    // One at a time: while the dialog's pointer runs down a folder, only the newest wish
    // waits for the picture under way, instead of a queue of pictures nobody looks at.
    if (m_ahead.future.isValid() && !m_ahead.future.isFinished())
        return;
    const QString path = std::exchange(m_wanted, {});
    const bool heldPath = m_isHeld && m_isHeld(path);
    m_ahead = {path, held, maxSide,
               Imaging::startPictureTask([path, held, heldPath, maxSide] { return prepare(path, held, heldPath, maxSide); })};
    Imaging::whenPictureTaskDone(this, m_ahead.future, [this](const Prepared &) { startAhead(); });
}

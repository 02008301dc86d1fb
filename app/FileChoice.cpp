/*
 * Turns paths from a user's choice into a picture list and a music list. droppedPaths extracts
 * local paths from dropped data, expandFolders replaces folders by their matching files, and
 * sortChosen divides paths between the lists within the room given. The extension alone decides
 * the kind; file contents are not read.
 */
#include "app/FileChoice.h"

#include <QDir>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

#include <algorithm>

namespace FileChoice {

namespace {

// Only A to Z change, by adding 32 ('J' 74 becomes 'j' 106), so the result does not depend on the
// locale.
QString asciiLower(QString s)
{
    for (QChar &c : s)
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + 32);
    return s;
}

// The text after the last dot of the whole path, so a dot in a folder name yields an
// "extension" holding a separator, which matches nothing.
QString extensionOf(const QString &path)
{
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    return dot >= 0 ? asciiLower(path.mid(dot + 1)) : QString();
}

bool isDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

void appendFolder(const QString &folder, bool recursive, QStringList *out)
{
    QDir dir(folder);
    // Gathered in a local list, so the sort orders this folder's files alone and leaves what is
    // already in out in place.
    QStringList files;
    for (const QFileInfo &info : dir.entryInfoList(QDir::Files | QDir::Readable)) {
        const QString ext = extensionOf(info.fileName());
        if (pictureExtensions().contains(ext) || musicExtensions().contains(ext))
            files << info.filePath();
    }
    std::sort(files.begin(), files.end(), [](const QString &a, const QString &b) {
        return naturalLess(QFileInfo(a).fileName(), QFileInfo(b).fileName());
    });
    *out << files;
    if (!recursive)
        return;
    // Links to folders are not followed, so a link to a parent cannot loop.
    QStringList folders = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    std::sort(folders.begin(), folders.end(), naturalLess);
    for (const QString &sub : folders)
        appendFolder(dir.filePath(sub), true, out);
}

} // namespace

const QStringList &pictureExtensions()
{
    static const QStringList list = {QStringLiteral("bmp"), QStringLiteral("ico"), QStringLiteral("jpg"),
                                     QStringLiteral("jpeg"), QStringLiteral("png"), QStringLiteral("gif"),
                                     QStringLiteral("tif"), QStringLiteral("wmp"), QStringLiteral("heic"),
                                     QStringLiteral("heif"), QStringLiteral("avif"), QStringLiteral("webp"),
                                     QStringLiteral("jxl")};
    return list;
}

const QStringList &musicExtensions()
{
    static const QStringList list = {QStringLiteral("wav"), QStringLiteral("rmi"), QStringLiteral("mp3"),
                                     QStringLiteral("mid"), QStringLiteral("wma"), QStringLiteral("mp4")};
    return list;
}

bool isMusic(const QString &path)
{
    return musicExtensions().contains(extensionOf(path));
}

// A room of 0 or less keeps nothing and counts each path of that kind. With pictureRoom 2 and
// three pictures, the first two are kept and picturesLeftOut is 1.
Sorted sortChosen(const QStringList &paths, int pictureRoom, int musicRoom)
{
    Sorted sorted;
    for (const QString &path : paths) {
        if (isMusic(path)) {
            if (sorted.music.size() < musicRoom)
                sorted.music << path;
            else
                ++sorted.musicLeftOut;
        } else {
            if (sorted.pictures.size() < pictureRoom)
                sorted.pictures << path;
            else
                ++sorted.picturesLeftOut;
        }
    }
    return sorted;
}

bool naturalLess(const QString &a, const QString &b)
{
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a.at(i)) && isDigit(b.at(j))) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && isDigit(a.at(ei)))
                ++ei;
            while (ej < b.size() && isDigit(b.at(ej)))
                ++ej;
            // Compare values without leading zeros: the longer is larger, else digit by digit.
            qsizetype zi = i, zj = j;
            // Stops at the last digit, so a run such as "000" still compares as "0".
            while (zi + 1 < ei && a.at(zi) == QLatin1Char('0'))
                ++zi;
            while (zj + 1 < ej && b.at(zj) == QLatin1Char('0'))
                ++zj;
            // Comparing lengths and then digits, without converting to a number, means long runs
            // cannot overflow: "img2" against "img10" is 1 digit against 2, so "img2" comes first.
            if (ei - zi != ej - zj)
                return ei - zi < ej - zj;
            const int c = QStringView(a).mid(zi, ei - zi).compare(QStringView(b).mid(zj, ej - zj));
            if (c != 0)
                return c < 0;
            i = ei;
            j = ej;
            continue;
        }
        const QChar ca = a.at(i).toCaseFolded();
        const QChar cb = b.at(j).toCaseFolded();
        if (ca != cb)
            return ca < cb;
        ++i;
        ++j;
    }
    // At least one name is used up: the one with less left goes first, "img" before "img2".
    if ((a.size() - i) != (b.size() - j))
        return (a.size() - i) < (b.size() - j);
    // Reached when the names are equal or differ only in case or leading zeros: "a007" and "a7"
    // tie above, and here '0' < '7' puts "a007" first. Equal names give false, as std::sort
    // requires.
    return a < b;
}

QStringList expandFolders(const QStringList &paths, bool recursive)
{
    QStringList out;
    for (const QString &path : paths) {
        // isDir() also holds for a link to a folder, so one named directly is expanded, unlike
        // links met inside a folder. A path that does not exist stays in the list.
        if (QFileInfo(path).isDir())
            appendFolder(path, recursive, &out);
        else
            out << path;
    }
    return out;
}

QStringList droppedPaths(const QMimeData *data)
{
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl &url : data->urls())
        if (url.isLocalFile())
            paths << url.toLocalFile();
    return paths;
}

} // namespace FileChoice

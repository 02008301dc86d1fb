#pragma once

#include <QStringList>

class QMimeData;

// How a choice of files becomes the picture list and the music list: the same rules for
// the Open dialog, files and folders dropped on a window, and the command line.
namespace FileChoice {

// Music by the extension after the path's last dot (ASCII letters lower-cased): wav, rmi,
// mp3, mid, wma, mp4. Everything else counts as a picture, also a path without a dot.
bool isMusic(const QString &path);

// The extensions a folder contributes: the pictures and the music the Open dialog offers.
const QStringList &pictureExtensions();
const QStringList &musicExtensions();

struct Sorted
{
    QStringList pictures;   // in the order chosen, at most the picture room
    QStringList music;      // in the order chosen, at most the music room
    int picturesLeftOut = 0;
    int musicLeftOut = 0;
};

// Sorts chosen paths into the two lists, keeping their order; what does not fit the room
// of a list is counted, not kept.
Sorted sortChosen(const QStringList &paths, int pictureRoom, int musicRoom);

// Orders names as a person would: runs of digits by their value ("img2" before "img10"),
// letters without regard to case; ties fall back to the plain comparison, so the order is total.
bool naturalLess(const QString &a, const QString &b);

// Replaces each folder among the paths by its pictures and music (by extension), sorted
// naturally by name, files before sub-folders' contents; sub-folders only when recursive.
// Files are kept as given, in place.
QStringList expandFolders(const QStringList &paths, bool recursive);

// The local files and folders among dropped data, in their order.
QStringList droppedPaths(const QMimeData *data);

} // namespace FileChoice

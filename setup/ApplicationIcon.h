// The application's icon, drawn from its one SVG source: the windows' and the alerts' icon, and
// the icon set from which a Mac's iconutil makes the bundle's icon file.
#pragma once

#include <QIcon>
#include <QString>

namespace tg::setup {

// The icon at every size a Mac shows an application icon, from 16 to 1024 pixels.
QIcon applicationIcon();

// Writes the icon set that iconutil turns into the bundle's icon file into `folder` (made when
// missing): icon_16x16.png, icon_16x16@2x.png, ... icon_512x512@2x.png. False, with the reason in
// `error`, when the source cannot be drawn or a file cannot be written.
bool writeIconSet(const QString& folder, QString* error);

}  // namespace tg::setup

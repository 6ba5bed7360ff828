/*
 * Keeps one list of recently used paths per kind in an INI settings store, newest first and at
 * most MaxRecent long. Every call opens the store afresh, so SetStore takes effect on the next Add
 * or List.
 */
#include "shell/recentfiles.h"

#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <memory>

#include "platform/platform.h"

namespace recent {

namespace {

// Empty selects the user-scope settings file; a non-empty name makes Open use that INI file
// instead.
QString store;

std::unique_ptr<QSettings> Open()
{
    if (!store.isEmpty()) return std::make_unique<QSettings>(store, QSettings::IniFormat);
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, "dezadizoz", "dezadizoz");
}

QString Key(Kind kind)
{
    switch (kind) {
        case Kind::Params: return "recent/params";
        case Kind::Drivers: return "recent/drivers";
        case Kind::Outputs: return "recent/outputs";
        case Kind::Folders: return "recent/folders";
    }
    return "recent/other";
}

}  // namespace

void SetStore(const QString& iniFile) { store = iniFile; }

void Add(Kind kind, const std::string& path)
{
    if (path.empty()) return;
    // The absolute form makes one entry of a file reached by different relative names. With a
    // stored list [b, a], adding a removes it and prepends it, giving [a, b].
    const QString absolute = QFileInfo(platform::QNameOf(path)).absoluteFilePath();
    const auto settings = Open();
    QStringList list = settings->value(Key(kind)).toStringList();
    list.removeAll(absolute);
    list.prepend(absolute);
    while (list.size() > MaxRecent) list.removeLast();
    settings->setValue(Key(kind), list);
}

std::vector<std::string> List(Kind kind)
{
    std::vector<std::string> out;
    for (const QString& s : Open()->value(Key(kind)).toStringList()) out.push_back(platform::FileNameOf(s));
    return out;
}

}  // namespace recent

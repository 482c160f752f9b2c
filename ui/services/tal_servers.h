// The server lists of the UI and the map picture of each server position.
//
// Two lists live as long as the process: the master list (every server the
// subscriber API knows, test servers and servers that are down included),
// which finds a server by its address or inner subnet and gives the map
// pictures; and the visible list (itemList), the servers offered for choice:
// the "up" entries of the global configuration's "servers", or of the
// built-in smart-location list. The configuration client refills both at
// every parse; the home screen, its server picker and its map read them.
//
// Map pictures: one PNG a position in getAppDocsDir() + "/cache/map/v2",
// named "x<x>y<y>.png"; a built-in picture of that name is copied, any other
// is drawn on a background task from the built-in world map and marker.
// Every picture is written to a temporary file and renamed into place.
//
// Everything but the drawing runs on the UI's event loop.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "common/base/error.h"
#include "common/base/json.h"
#include "ui/utils/utils.h"
#include "ui/vo/tal_server.h"

namespace ui::tal_servers {

// The preference keys.
inline constexpr const char* kMasterListKey = "server_master_list";
inline constexpr const char* kShowTestServersKey = "should_show_test_servers";
// The built-in assets this module reads.
inline constexpr const char* kSmartLocationAsset = "assets/json/config/servers/smart_location.json";
inline constexpr const char* kWorldMapAsset = "assets/graphics/worldmap-extended-min.png";
inline constexpr const char* kMarkerAsset = "assets/graphics/map_marker_transperent.png";
inline constexpr const char* kPreDrawnMapFolder = "assets/graphics/map/v2/";

// The master list, filled from the stored subscriber API answer.
inline QList<TalServer> masterServerList;
// The visible list.
inline QList<TalServer> itemList;
// Offer test servers too; read from the preferences by every initServerList,
// switched by the settings screen.
inline bool shouldShowTestServers = true;

// GET "/system/taledgeinfo" on the subscriber API's production base, whatever
// the API environment: the body for status 200, no value for another status;
// a connection, certificate or UTF-8 failure fails.
void fetchServerMasterList(BodyCallback done);
// Stores the text under "server_master_list" when there is one.
void storeServerMasterList(const std::optional<QString>& text);
// Replaces the master list with the stored list's entries, in order; a list
// that does not decode, or a failing entry, leaves the entries read before it.
void initMasterServerList();
// The master list itself.
QList<TalServer>& getMasterServerList();

// Builds the visible list from a configuration's "servers": the test-server
// switch from the preferences, processJson (the smart-location list when it
// fails), then the map pictures; `done` gets itemList.
void initServerList(const base::Json& servers, std::function<void(const QList<TalServer>&)> done = nullptr);
// Empties itemList and adds each entry whose "status" is "up", in order. A
// failing entry (or a value that is no list) ends it with that failure; the
// entries added before it stay.
base::Status processJson(const base::Json& servers);
// processJson over the built-in smart-location list. A missing or broken
// asset fails and leaves itemList as it was.
base::Status populateSmartLocationServer();
// shouldShowTestServers := "should_show_test_servers" is stored and true.
void initialiseShowTestServersValue();
// itemList itself while test servers are shown; else a new list of its
// entries whose "test" is 0 (an entry without "test" is a test server).
QList<TalServer> getServersList();

// The map picture cache folder.
QString mapCacheDir();
// The picture's file name of a position ("x0.5y0.25.png").
QString mapFileName(double x, double y);

// Makes the missing map pictures of the master list: copies the built-in
// ones, draws the others on a background task and calls `done` on the event
// loop when they are written. Failures are logged; `done` is always called.
void createMapsForAllServers(std::function<void()> done = nullptr);

// One batch of drawing: the world map and marker as PNG bytes, the folder
// and the servers to draw. The task works on its own copies.
struct MapBatch {
  QByteArray worldMap;
  QByteArray marker;
  QString folder;
  QList<TalServer> servers;
};
struct MapBatchResult {
  QStringList written;  // file names, in order
  QStringList failed;   // "<server name>: <error>"
};
// Draws the batch's pictures (decoding the map and the marker once) and
// writes them; a failure for one server goes to the console as
// "ERR while creating map images " with the error, and on to the next.
MapBatchResult updateMapImages(const MapBatch& batch);

// The marker as it is drawn: 33 x 50, each pixel the source pixel at the
// proportional position cut down to a whole pixel.
QImage scaleMarker(const QImage& marker);
// The picture of one position from a decoded map and a scaled marker (both
// converted to ARGB32): the marker blended at (cx − 5, cy − 25), every channel
// marker·α + map·(1 − α), then the window (px, py, cw, ch) cut at the map's
// edges. Fails when the window holds no pixel of the map.
base::Result<QImage> drawMapPicture(const QImage& map, const QImage& scaledMarker, double x, double y);

}  // namespace ui::tal_servers

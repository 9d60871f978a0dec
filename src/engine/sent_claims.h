// What the driver knows of each claim it sends, kept on disk so that no stop
// (a restart, a kill, a power cut, an update) and no other claim loses it,
// and the marking of a request whose answer is written.
//
// One record per claim, any number at once, in a directory of the driver's
// own under the program directory ("qzrclaims", mode 0700). Each is a small
// file written whole under a temporary name, put on disk, renamed into
// place, and the directory put on disk. A record names the working
// directory it belongs to (its device and inode, whatever its path is
// spelled), the network as qzr.ini names it (whatever the letter case of
// its directory), the request's file name and the claim's bytes, and holds
// its state:
// - sending: written before the claim's first byte goes out. A start that
//   finds it sends the claim again once its request holds the same bytes,
//   with a warning that it may have reached the carrier, and when it first
//   went out. It waits for its own claim, whatever is served meanwhile.
// - kept: the answer came back; the record holds the response's bytes,
//   written before the response itself. A pass (of this run or a later one)
//   that cannot find the request marked writes them as its response and
//   marks it served, without sending the claim again.
// - answered: the response is written, the request could not be marked yet
//   (its writer held it, or it could not be renamed). The pass that finds
//   the request holding the same bytes marks it served and sends nothing.
// A record goes once its request is marked served, when its claim was
// never sent, or (answered) when its request holds another claim.
//
// What must always hold: no claim goes out without its record on disk; a
// record applies only to the claim whose bytes it holds, in the working
// directory and network it names; an answer that came back is in its
// record or in its response at every instant until the request is marked;
// no start removes a response written; a record that another user could
// have placed or changed is not used; each line said once for a request and
// a reason is said once while that reason lasts.
#pragma once

#include <string>
#include <vector>

#include "engine/request_file.h"

namespace qzr {

// The request a pass opened.
struct ClaimRequest {
    std::string network;   // its network, as qzr.ini names it
    std::string dir;       // the network's directory as it is named on disk
    std::string path;      // the directory, a slash, the request's file name
    std::string respPath;  // its response
};

// The directory of the records in the program directory `ExeDir`.
std::string claims_directory();

// Reads the records this working directory's claims left: those of another
// working directory are passed over, those another user could have placed
// or changed are refused (logged). Forgets what an earlier start knew.
void claims_start();

// Looks at the records of the open request's claim before anything is
// sent. Marks it served when its answer is written (answered), delivers the
// answer a record keeps for it (kept), and warns once when the answer kept
// under its name is another claim's. Returns true when the pass is done
// with the request, its status in `status`; false when its claim is to be
// sent.
bool claims_settle(RequestFile& requestFp, const ClaimRequest& req, int& status);

// Makes the answer of the request ready before its claim is sent: the
// response's temporary file with room for the largest answer, and the old
// response removed. Returns STS_OK, or 1036 or 1035 (logged once while it
// lasts): the claim is not sent.
int claims_prepareAnswer(ResponseFile& rsp, const ClaimRequest& req);

// Writes the record of the claim about to be sent (a record a previous run
// left for the same claim stands, with a warning that the claim is sent
// again). Returns STS_OK, or 1036 when the record cannot be written
// (logged once while it lasts): the claim is not sent and keeps its name.
int claims_begin(const RequestFile& requestFp, const ClaimRequest& req);

// A dialog begins to send the claim's frame (once per connection tried).
void claims_frameGoesOut();
// Whether the claim's frame may have gone out.
bool claims_frameMayHaveGoneOut();
// How many dialogs began to send the claim.
int claims_framesOut();

// The answer of the claim (the whole response file's bytes) before it is
// written: kept in its record when its frame may have gone out, so that
// the response and the record never both lack it.
void claims_keepAnswer(const std::string& response);
// The response `respPath` could not be written: logs where the answer is.
// Returns 0 when it is kept in the record, or the error number of the
// record's write (the answer is then only in the log).
int claims_answerNotWritten(const char* respPath, const std::string& response);

// The transaction is over. `answered`: its response is written and the
// request is to be marked served; else a claim whose frame never went out
// loses its record (`written` false: logged as not sent, keeping its name).
void claims_end(RequestFile& requestFp, const ClaimRequest& req, bool answered, bool written);

// The request `path` is held open by its writer: logs it once, and once
// more as a warning when it stays held for minutes. Nothing is sent or
// written for it while it is held.
void claims_held(const std::string& path);
// The request `path` was opened: what was said of it as held is said anew
// when its writer holds it again.
void claims_notHeld(const std::string& path);

// The requests `paths` are all that the directory `dir` holds now: what was
// said of any other request of `dir` (held, refused) is forgotten, so that a
// request written again under its name is spoken of anew.
void claims_listed(const std::string& dir, const std::vector<std::string>& paths);

// Logs, once while it lasts, that the claim of `path` is not sent and keeps
// its name because of `why`.
void claims_refuse(const std::string& path, const std::string& why);

}  // namespace qzr

// The claims' records and the marking of answered requests.
//
// A record's form: a line "QZR claim", then "dir <device>:<inode>",
// "network <name>", "request <file name>", "state <sending|kept|answered>",
// "sent <YYYYMMDD HH:MM:SS>" (when the claim first went out), "path <request
// path>" and "response <path>" (as the log names them) lines, then
// "claim <n>" and the n bytes of the claim, then "answer <n>" and the n
// bytes of the response file (none while sending). Its name is
// "<device>-<inode>-<digest>" of the working directory and of the claim
// (network, request and bytes), so that one working directory's records are
// found among others' by their names.
#include "engine/sent_claims.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "foundation/log.h"
#include "foundation/own_files.h"
#include "foundation/runtime.h"
#include "foundation/status.h"
#include "os/os_fd.h"
#include "os/os_file.h"

namespace qzr {

namespace {

constexpr const char* TEMPORARY_SUFFIX = ".new";
// A record is read only up to the largest claim and answer it can hold.
constexpr std::int64_t RECORD_LIMIT = 64 << 20;
// How many names the records of claims whose names' digests meet may take.
constexpr int RECORD_NAMES = 100;
// Seconds a request may stay held by its writer before a warning says so.
constexpr int HELD_WARNING_SECONDS = 300;

enum class ClaimState { Sending, Kept, Answered };

struct ClaimRecord {
    std::string dirKey;    // the working directory: "<device>:<inode>"
    std::string network;   // as qzr.ini names it
    std::string request;   // the request's file name
    ClaimState state = ClaimState::Sending;
    std::string sent;      // when it first went out, as the log stamps its lines
    std::string path;      // the request's path, as the log names it
    std::string response;  // the response's path
    std::string claim;     // the request file's bytes
    std::string answer;    // the response file's bytes (kept, answered)
    std::string file;      // where the record is
    bool fromEarlierRun = false;
};

std::string workKey;               // this working directory's "<device>:<inode>"
std::list<ClaimRecord> records;     // this working directory's records
ClaimRecord* current = nullptr;    // the claim being sent
bool frameOut = false;             // its frame may have gone out
int framesOut = 0;                 // the dialogs that began to send it
int keepError = 0;                 // the error of keeping its answer in its record
// What was said once, by request and reason.
std::map<std::string, std::set<std::string>> saidOnce;
// The requests held by their writers: when each was first found held.
std::map<std::string, std::int64_t> heldSince;

const char* stateName(ClaimState s)
{
    return s == ClaimState::Sending ? "sending" : s == ClaimState::Kept ? "kept" : "answered";
}

std::string timeText(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[80];
    std::snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::string formRecord(const ClaimRecord& r)
{
    std::string out = "QZR claim\ndir " + r.dirKey + "\nnetwork " + r.network + "\nrequest " + r.request +
                      "\nstate " + stateName(r.state) + "\nsent " + r.sent + "\npath " + r.path + "\nresponse " +
                      r.response + "\n";
    out += "claim " + std::to_string(r.claim.size()) + "\n" + r.claim;
    out += "answer " + std::to_string(r.answer.size()) + "\n" + r.answer;
    return out;
}

// Takes the line "<key> <value>" at `at` from `text`; false when it is not there.
bool takeLine(std::string_view text, std::size_t& at, std::string_view key, std::string& value)
{
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return false;
    std::string_view line = text.substr(at, end - at);
    if (!line.starts_with(key) || line.size() < key.size() + 1 || line[key.size()] != ' ') return false;
    value = std::string(line.substr(key.size() + 1));
    at = end + 1;
    return true;
}

// Takes "<key> <n>" and the n bytes after it.
bool takeBlock(std::string_view text, std::size_t& at, std::string_view key, std::string& bytes)
{
    std::string count;
    if (!takeLine(text, at, key, count) || count.empty() || count.size() > 12) return false;
    std::size_t n = 0;
    for (char c : count) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    if (n > text.size() - at) return false;
    bytes = std::string(text.substr(at, n));
    at += n;
    return true;
}

bool parseRecord(std::string_view text, ClaimRecord& r)
{
    if (!text.starts_with("QZR claim\n")) return false;
    std::size_t at = 10;
    std::string state;
    if (!(takeLine(text, at, "dir", r.dirKey) && takeLine(text, at, "network", r.network) &&
          takeLine(text, at, "request", r.request) && takeLine(text, at, "state", state) &&
          takeLine(text, at, "sent", r.sent) && takeLine(text, at, "path", r.path) &&
          takeLine(text, at, "response", r.response) && takeBlock(text, at, "claim", r.claim) &&
          takeBlock(text, at, "answer", r.answer) && at == text.size()))
        return false;
    if (state == "sending")
        r.state = ClaimState::Sending;
    else if (state == "kept")
        r.state = ClaimState::Kept;
    else if (state == "answered")
        r.state = ClaimState::Answered;
    else
        return false;
    return true;
}

// Reads the whole of the open file `fd` up to `limit` bytes. Returns 0 or
// the error number (EFBIG beyond the limit).
int readWhole(int fd, std::int64_t limit, std::string& bytes)
{
    bytes.clear();
    char buf[65536];
    for (;;) {
        long n = os_readAt(fd, buf, sizeof buf, static_cast<std::int64_t>(bytes.size()));
        if (n < 0) return errno ? errno : EIO;
        if (n == 0) return 0;
        bytes.append(buf, static_cast<std::size_t>(n));
        if (static_cast<std::int64_t>(bytes.size()) > limit) return EFBIG;
    }
}

// Reads the record `path`. Returns 0, or the error number (EINVAL: not a
// record).
int readRecord(const std::string& path, ClaimRecord& r)
{
    OsFd fd;
    if (int e = os_fileOpen(path.c_str(), OS_OPEN_READ, 0, fd); e != 0) return e;
    std::string text;
    if (int e = readWhole(fd.get(), RECORD_LIMIT, text); e != 0) return e;
    return parseRecord(text, r) ? 0 : EINVAL;
}

// Writes the record `r` as its file, whole or not at all, and puts the
// directory on disk. The directory is made when it is missing. Returns 0 or
// the error number.
int writeRecord(const ClaimRecord& r)
{
    const std::string dir = claims_directory();
    const std::string tmp = r.file + TEMPORARY_SUFFIX;
    if (int e = os_unlink(tmp.c_str()); e == ENOENT) {
        if (int made = os_makeDirectory(dir.c_str(), ownFile(OwnFile::ClaimRecords).mode); made != 0 && made != EEXIST) return made;
    } else if (e != 0) {
        return e;
    }
    OsFd fd;
    if (int e = ownFileOpen(OwnFile::ClaimRecord, tmp, OS_OPEN_WRITE | OS_OPEN_CREATE | OS_OPEN_EXCLUSIVE, fd); e != 0)
        return e;
    const std::string text = formRecord(r);
    int err = os_writeAll(fd.get(), text.data(), text.size());
    if (err == 0) err = os_fileSync(fd.get());
    if (int closed = fd.close(); closed != 0 && err == 0) err = closed;
    if (err == 0) err = os_rename(tmp.c_str(), r.file.c_str());
    if (err != 0) (void)os_unlink(tmp.c_str());
    if (err == 0) err = os_syncDirectory(dir.c_str());
    return err;
}

// The prefix of this working directory's records' names.
std::string namePrefix()
{
    std::string key = workKey;
    key[key.find(':')] = '-';
    return key + "-";
}

// The digest of a claim under its network and request name (FNV-1a, 64 bits).
std::string digestOf(const std::string& network, const std::string& request, const std::string& claim)
{
    std::uint64_t h = 14695981039346656037ULL;
    auto add = [&h](std::string_view bytes) {
        for (char c : bytes) {
            h ^= static_cast<unsigned char>(c);
            h *= 1099511628211ULL;
        }
        h ^= 0xFF;  // the end of one part
        h *= 1099511628211ULL;
    };
    add(network);
    add(request);
    add(claim);
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// The request's file name in its path.
std::string requestName(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The claim of the open request: the bytes read when it was opened.
std::string claimOf(const RequestFile& requestFp)
{
    const std::span<const char> read = requestFp.content();
    return std::string(read.begin(), read.end());
}

bool sameRequest(const ClaimRecord& r, const ClaimRequest& req)
{
    return r.network == req.network && r.request == requestName(req.path);
}

ClaimRecord* findRecord(const ClaimRequest& req, const std::string& claim)
{
    for (ClaimRecord& r : records)
        if (sameRequest(r, req) && r.claim == claim) return &r;
    return nullptr;
}

// A free name for a new record of `claim`.
std::string recordFileFor(const ClaimRequest& req, const std::string& claim)
{
    const std::string base = claims_directory() + "/" + namePrefix() + digestOf(req.network, requestName(req.path), claim);
    for (int n = 0; n < RECORD_NAMES; ++n) {
        std::string name = n == 0 ? base : base + "." + std::to_string(n);
        bool taken = false;
        for (const ClaimRecord& r : records) taken = taken || r.file == name;
        if (!taken) return name;
    }
    return base + "." + std::to_string(RECORD_NAMES);
}

void dropRecord(ClaimRecord* r)
{
    if (!r) return;
    if (int e = os_unlink(r->file.c_str()); e != 0 && e != ENOENT)
        log_write(LOG_ERROR, "Cannot delete %s (errno=%d %s) ", r->file.c_str(), e, std::strerror(e));
    if (current == r) current = nullptr;
    records.remove_if([r](const ClaimRecord& each) { return &each == r; });
}

// Changes the state of the record `r` on disk. Returns 0 or the error
// number (logged; the record stays as it was on disk).
int changeState(ClaimRecord& r, ClaimState state)
{
    ClaimRecord changed = r;
    changed.state = state;
    int e = writeRecord(changed);
    if (e == 0)
        r = std::move(changed);
    else
        log_write(LOG_ERROR, "Cannot write %s (errno=%d %s)", r.file.c_str(), e, std::strerror(e));
    return e;
}

// Whether `reason` was said for `path` already; notes it as said.
bool alreadySaid(const std::string& path, const std::string& reason)
{
    return !saidOnce[path].insert(reason).second;
}

// What was said of the claim of `path` is said anew of its next one.
void forgetSaid(const std::string& path)
{
    saidOnce.erase(path);
}

// The text of the error number `e` as a log line gives it.
std::string errorText(int e)
{
    return "(errno=" + std::to_string(e) + " " + std::strerror(e) + ")";
}

// Marks the request, whose answer is written, served. The record of its
// claim goes once it is marked; while the name still holds the file that
// was read, it says "answered", so that no pass nor start sends it again.
void markServed(RequestFile& requestFp, const ClaimRequest& req, ClaimRecord* r)
{
    file_rename(requestFp, req.path.c_str(), true);
    forgetSaid(req.path);
    if (!r) return;
    if (requestFp.namedBy(req.path.c_str()) != 0) {
        dropRecord(r);
    } else if (r->state != ClaimState::Answered) {
        (void)changeState(*r, ClaimState::Answered);
    }
}

// Delivers the answer the record `r` keeps: the response written, the
// request marked served. Returns the pass status.
int deliverKept(RequestFile& requestFp, const ClaimRequest& req, ClaimRecord& r)
{
    ResponseFile rsp;
    if (int status = claims_prepareAnswer(rsp, req); status != STS_OK) return status;
    if (rsp.commit(r.answer) != 0) return STS_CANNOT_WRITE_OUTPUT;
    log_write(LOG_INFO, "The answer kept for %s is delivered to %s", req.path.c_str(), req.respPath.c_str());
    markServed(requestFp, req, &r);
    return STS_OK;
}

}  // namespace

std::string claims_directory()
{
    return ownFilePath(OwnFile::ClaimRecords);
}

void claims_start()
{
    records.clear();
    current = nullptr;
    frameOut = false;
    framesOut = 0;
    saidOnce.clear();
    heldSince.clear();
    os_fileInfo cwd;
    if (int e = os_pathInfo(".", true, cwd); e != 0) {
        log_write(LOG_ERROR, "Cannot look at the working directory %s (errno=%d %s)", CurDir.c_str(), e,
                  std::strerror(e));
    }
    workKey = std::to_string(cwd.device) + ":" + std::to_string(cwd.inode);

    const std::string dir = claims_directory();
    if (int e = os_makeDirectory(dir.c_str(), ownFile(OwnFile::ClaimRecords).mode); e != 0 && e != EEXIST)
        log_write(LOG_ERROR, "Cannot create %s (errno=%d %s): no claim is sent until it can be", dir.c_str(), e,
                  std::strerror(e));
    std::vector<std::string> names;
    (void)os_listDirectory(dir.c_str(), names);
    const std::string prefix = namePrefix();
    for (const std::string& name : names) {
        if (!name.starts_with(prefix)) continue;
        const std::string file = dir + "/" + name;
        // Cut short by the end of a run: the record it was to replace stands.
        if (name.ends_with(TEMPORARY_SUFFIX)) {
            (void)os_unlink(file.c_str());
            continue;
        }
        if (!file_trusted(file, "Claim record")) continue;
        ClaimRecord r;
        if (int e = readRecord(file, r); e != 0) {
            log_write(LOG_ERROR, "Claim record %s cannot be read (errno=%d %s): it is not used", file.c_str(), e,
                      std::strerror(e));
            continue;
        }
        if (r.dirKey != workKey) continue;
        r.file = file;
        r.fromEarlierRun = true;
        records.push_back(std::move(r));
    }
}

bool claims_settle(RequestFile& requestFp, const ClaimRequest& req, int& status)
{
    const std::string claim = claimOf(requestFp);
    ClaimRecord* mine = findRecord(req, claim);
    if (mine && mine->state == ClaimState::Answered) {
        log_write(LOG_INFO, "%s holds the claim answered in %s: it is marked served, not sent again",
                  req.path.c_str(), req.respPath.c_str());
        markServed(requestFp, req, mine);
        status = STS_OK;
        return true;
    }
    if (mine && mine->state == ClaimState::Kept) {
        status = deliverKept(requestFp, req, *mine);
        return true;
    }
    // The request holds another claim than the one answered under its name:
    // that one was taken away, its answer delivered.
    std::vector<ClaimRecord*> stale;
    for (ClaimRecord& r : records)
        if (sameRequest(r, req) && r.state == ClaimState::Answered) stale.push_back(&r);
    for (ClaimRecord* r : stale) dropRecord(r);
    for (const ClaimRecord& r : records) {
        if (!sameRequest(r, req) || r.state != ClaimState::Kept || alreadySaid(req.path, "kept")) continue;
        log_write(LOG_INFO,
                  "** WARNING ** %s holds another claim than the one whose answer is kept in %s: that answer "
                  "stays kept for its own claim",
                  req.path.c_str(), r.file.c_str());
        break;
    }
    return false;
}

void claims_refuse(const std::string& path, const std::string& why)
{
    if (alreadySaid(path, why)) return;
    log_write(LOG_ERROR, "The claim of %s is not sent and keeps its name: %s", path.c_str(), why.c_str());
}

int claims_prepareAnswer(ResponseFile& rsp, const ClaimRequest& req)
{
    if (int e = rsp.prepare(req.respPath.c_str()); e != 0) {
        claims_refuse(req.path, "its answer cannot be written in " + req.dir + " " + errorText(e));
        return STS_CANNOT_WRITE_OUTPUT;
    }
    if (int e = file_removeResponse(req.respPath.c_str()); e != 0) {
        claims_refuse(req.path, "the old response " + req.respPath + " cannot be removed " + errorText(e));
        return STS_CANNOT_REMOVE_OUTPUT;
    }
    return STS_OK;
}

int claims_begin(const RequestFile& requestFp, const ClaimRequest& req)
{
    frameOut = false;
    framesOut = 0;
    keepError = 0;
    const std::string claim = claimOf(requestFp);
    current = findRecord(req, claim);
    if (current && current->fromEarlierRun) {
        // A claim that may have reached the carrier, whatever was served
        // since: its record stands, with the time it first went out.
        log_write(LOG_INFO,
                  "** WARNING ** A previous run began to send %s at %s and ended before it was marked served: the "
                  "claim may have reached the carrier already; it is sent again",
                  req.path.c_str(), current->sent.c_str());
        current->fromEarlierRun = false;
        forgetSaid(req.path);
        return STS_OK;
    }
    if (current) return STS_OK;  // a record of this run stands already
    ClaimRecord r;
    r.dirKey = workKey;
    r.network = req.network;
    r.request = requestName(req.path);
    r.state = ClaimState::Sending;
    r.sent = timeText(std::time(nullptr));
    r.path = req.path;
    r.response = req.respPath;
    r.claim = claim;
    r.file = recordFileFor(req, claim);
    if (int e = writeRecord(r); e != 0) {
        claims_refuse(req.path, "its record cannot be written in " + claims_directory() + " " + errorText(e));
        return STS_CANNOT_WRITE_OUTPUT;
    }
    records.push_back(std::move(r));
    current = &records.back();
    forgetSaid(req.path);
    return STS_OK;
}

void claims_frameGoesOut()
{
    if (!current) return;
    frameOut = true;
    ++framesOut;
}

bool claims_frameMayHaveGoneOut()
{
    return current && frameOut;
}

int claims_framesOut()
{
    return current ? framesOut : 0;
}

void claims_keepAnswer(const std::string& response)
{
    keepError = 0;
    if (!claims_frameMayHaveGoneOut()) return;
    ClaimRecord kept = *current;
    kept.state = ClaimState::Kept;
    kept.answer = response;
    keepError = writeRecord(kept);
    if (keepError == 0) *current = std::move(kept);
}

int claims_answerNotWritten(const char* respPath, const std::string& response)
{
    const std::string reqPath = current ? current->path : std::string();
    const std::string file = current ? current->file : claims_directory();
    if (current && keepError == 0) {
        log_write(LOG_ERROR,
                  "The answer to %s cannot be written to %s: it is kept in %s and delivered once it can be; the "
                  "claim is not sent again",
                  reqPath.c_str(), respPath, file.c_str());
    } else {
        const int e = current ? keepError : EINVAL;
        log_write(LOG_ERROR, "The answer to %s cannot be written to %s nor kept in %s (errno=%d %s)", reqPath.c_str(),
                  respPath, file.c_str(), e, std::strerror(e));
    }
    log_dump(LOG_INFO, "Answer received", response.data(), response.size());
    return current ? keepError : EINVAL;
}

void claims_end(RequestFile& requestFp, const ClaimRequest& req, bool answered, bool written)
{
    ClaimRecord* r = current;
    current = nullptr;
    if (answered) {
        markServed(requestFp, req, r);
    } else if (!frameOut) {
        if (!written)
            log_write(LOG_ERROR, "The claim of %s was not sent and keeps its name: its answer cannot be written",
                      req.path.c_str());
        dropRecord(r);
    }
    // Else the answer is kept in the record (or, when it could not be, the
    // run ends for good and the record says the claim may have gone out).
    frameOut = false;
    framesOut = 0;
}

void claims_held(const std::string& path)
{
    const std::int64_t now = std::time(nullptr);
    auto [at, first] = heldSince.try_emplace(path, now);
    if (first) {
        log_write(LOG_INFO, "%s is held open by its writer: it is passed over until it is let go", path.c_str());
        return;
    }
    static const int warnAfter = [] {
        const char* text = std::getenv("QZR_TEST_HELD_WARNING_SECONDS");
        return text && *text ? static_cast<int>(std::strtol(text, nullptr, 10)) : HELD_WARNING_SECONDS;
    }();
    if (now - at->second < warnAfter || alreadySaid(path, "held")) return;
    log_write(LOG_INFO, "** WARNING ** %s has been held open by its writer since %s: its claim is not sent while it "
              "is held", path.c_str(), timeText(static_cast<std::time_t>(at->second)).c_str());
}

void claims_notHeld(const std::string& path)
{
    if (heldSince.erase(path) != 0) {
        auto it = saidOnce.find(path);
        if (it != saidOnce.end()) it->second.erase("held");
    }
}

void claims_listed(const std::string& dir, const std::vector<std::string>& paths)
{
    const std::string prefix = dir + "/";
    auto gone = [&](const std::string& path) {
        return path.starts_with(prefix) && std::find(paths.begin(), paths.end(), path) == paths.end();
    };
    std::erase_if(heldSince, [&](const auto& entry) { return gone(entry.first); });
    std::erase_if(saidOnce, [&](const auto& entry) { return gone(entry.first); });
}

}  // namespace qzr

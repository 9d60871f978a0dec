// Peers of the HTTPS channel's tests: test CA, HTTPS server, AES helpers.
#include "https/https_peer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "foundation/activity.h"
#include "foundation/log.h"
#include "foundation/runtime.h"
#include "foundation/stop.h"
#include "https/gen_aes.h"
#include "https/https_transfer.h"
#include "https/key_store.h"
#include "os/os_tcp.h"
#include "os/os_wait.h"

// The process environment, passed to posix_spawnp so each child command inherits the test's
// variables.
extern char** environ;

namespace qzr::test {

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input)
{
    // Any early return leaves exitCode at its default, and out holds only what was read.
    CommandResult result;
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child: only the dup2'd copies survive the
    // exec, so the read loop below sees end of file when the child exits.
    if (::pipe2(in, O_CLOEXEC) != 0) return result;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return result;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child's standard error is discarded, so out carries standard output alone.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // The program is looked up on PATH; rc is an error number, not a child status.
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc == 0) {
        std::size_t done = 0;
        // The whole input is written before any output is read; a short write is resumed from
        // where it stopped, and an error abandons the rest.
        while (done < input.size()) {
            ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
    ::close(in[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    // Without a spawned child there is no pid to reap.
    if (rc != 0) return result;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only a normal exit sets exitCode; a child killed by a signal leaves the default.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

// Lower-case, two digits per byte, high nibble first: the byte 0xAB gives "ab".
std::string toHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

std::string fromHex(const std::string& hex)
{
    std::string bytes;
    // Pairs are read two characters at a time; an odd trailing character is ignored, so "abc"
    // gives the single byte 0xAB.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string base64Encode(const std::string& bytes)
{
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes: 5 bytes need 8 characters and a 9-byte buffer.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned count excludes the NUL, so the string ends at the last base64 character.
    text.resize(static_cast<std::size_t>(n));
    return text;
}

std::optional<std::string> base64Decode(const std::string& text)
{
    // Empty text and text that is not whole groups of four are refused before decoding.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // EVP_DecodeBlock counts three bytes per group, padding included, so "QQ==" decodes to 3 bytes
    // of which only the first is data.
    if (n < 0) return std::nullopt;
    std::size_t pad = 0;
    if (text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    // Dropping one byte per '=' gives the true length: "QQ==" has two pads, so 3 - 2 = 1 byte.
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

namespace {

// AES-128-CBC in either direction with the cipher's default padding; keyHex is the key in hex and
// iv the raw 16-byte vector.
std::optional<std::string> cbc(bool encrypt, const std::string& keyHex, const std::string& iv, const std::string& in)
{
    std::string key = fromHex(keyHex);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding adds at most one block, so 32 spare bytes cover the encrypted output.
    std::string out(in.size() + 32, '\0');
    int n = 0, tail = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                               reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // Clears OpenSSL's per-thread error queue so a failed decryption, such as a bad padding check,
    // leaves nothing for later OpenSSL calls to find.
    ERR_clear_error();
    if (!ok) return std::nullopt;
    // The update and final counts together give the exact output length, e.g. 36 bytes of
    // plaintext encrypt to 48.
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

}  // namespace

std::string encryptWith(const std::string& keyHex, const std::string& iv, const std::string& plain)
{
    // The result is base64 of the IV followed by the ciphertext; if encryption fails, only the IV
    // is encoded.
    return base64Encode(iv + cbc(true, keyHex, iv, plain).value_or(""));
}

std::optional<std::string> decryptWith(const std::string& keyHex, const std::string& text)
{
    auto raw = base64Decode(text);
    // The 16-byte IV plus at least one 16-byte block are needed, so anything under 32 decoded
    // bytes is refused.
    if (!raw || raw->size() < 32) return std::nullopt;
    return cbc(false, keyHex, raw->substr(0, 16), raw->substr(16));
}

TestCa::TestCa(const TempDir& dir)
{
    // All files live in the temporary directory: the CA certificate, the server certificate and
    // the server's key.
    caFile = dir.file("ca.pem");
    certFile = dir.file("server.pem");
    keyFile = dir.file("server.key");
    std::string ext = dir.write("server.ext",
                                "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                "basicConstraints=CA:FALSE\n"
                                "keyUsage=digitalSignature\n"
                                "extendedKeyUsage=serverAuth\n");
    const std::string curve = "ec_paramgen_curve:prime256v1";
    // Three steps on P-256 keys: a self-signed CA, then a server key and signing request for
    // CN=localhost, then the CA's signature with the extensions; && stops at the first failing
    // step, and ok is true only if all three exit with 0.
    ok = runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout",
                     dir.file("ca.key"), "-out", caFile, "-days", "2", "-subj", "/CN=QZR Test CA"})
                 .exitCode == 0 &&
         runCommand({"openssl", "req", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout", keyFile, "-out",
                     dir.file("server.csr"), "-subj", "/CN=localhost"})
                 .exitCode == 0 &&
         runCommand({"openssl", "x509", "-req", "-in", dir.file("server.csr"), "-CA", caFile, "-CAkey",
                     dir.file("ca.key"), "-CAcreateserial", "-out", certFile, "-days", "2", "-extfile", ext})
                 .exitCode == 0;
}

// Header names compare without case; the first matching header wins when a name repeats.
std::optional<std::string> HttpRequest::header(const std::string& name) const
{
    for (const auto& [n, v] : headers) {
        if (n.size() == name.size() &&
            std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return v;
    }
    return std::nullopt;
}

HttpsServer::HttpsServer(const TestCa& ca, int port) : port_(port)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // A load failure is reported to the running test but construction goes on, so the listener is
    // still opened.
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, ca.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, ca.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        ADD_FAILURE() << "cannot load the server certificate";
    }
    ctx_ = ctx;
    // port_ is passed by address, so port() reports whatever value the listener leaves there.
    listen_ = os_tcpListenLoopback(&port_);
    if (listen_ < 0) {
        ADD_FAILURE() << "cannot listen on loopback at port " << port;
        port_ = -1;  // not the port asked for: no one is listening there
    }
}

LoopbackProxy::LoopbackProxy(const TempDir& dir) : ca(dir), keyServer(ca), claimServer(ca)
{
    ::setenv("CURL_CA_BUNDLE", ca.caFile.c_str(), 1);
    // The ports go out as "claim:key" in the variable the code under test reads.
    const std::string ports = std::to_string(claimServer.port()) + ":" + std::to_string(keyServer.port());
    ::setenv("QZR_TEST_HTTPS_PORTS", ports.c_str(), 1);
}

LoopbackProxy::~LoopbackProxy()
{
    // The servers are stopped before the variables go, so no request is in flight while the
    // environment changes.
    stop();
    ::unsetenv("QZR_TEST_HTTPS_PORTS");
    ::unsetenv("CURL_CA_BUNDLE");
}

void LoopbackProxy::stop()
{
    claimServer.stop();
    keyServer.stop();
}

HttpsServer::~HttpsServer()
{
    // The serving thread uses the listening socket and the SSL context, so it is joined before
    // either is released.
    stop();
    if (listen_ >= 0) ::close(listen_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsServer::serve(std::vector<HttpReply> replies)
{
    // One thread serves the whole list; serve must not be called again before stop() has joined
    // it, since assigning over a joinable std::thread terminates the program.
    thread_ = std::thread([this, replies = std::move(replies)] { run(replies); });
}

void HttpsServer::stop()
{
    // The serving thread checks this flag between short waits, so join returns within about 100 ms
    // when it is idle.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

std::vector<HttpRequest> HttpsServer::requests() const
{
    // requests_ is appended to by the serving thread, so a copy is taken under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void HttpsServer::run(std::vector<HttpReply> replies)
{
    // A write to a client that has gone raises SIGPIPE for this thread only:
    // blocked here, it never reaches the driver under test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // Each reply answers exactly one accepted connection, in list order.
    for (const HttpReply& reply : replies) {
        int fd = -1;
        // Accepts poll in 100 ms steps so stop() is noticed, for at most 20 seconds per
        // connection.
        std::int64_t deadline = os_monotonicMs() + 20000;
        while (fd < 0 && !stopping_ && os_monotonicMs() < deadline) fd = os_tcpAccept(listen_, 100);
        // With no client or a stop, the remaining replies are never used.
        if (fd < 0) return;
        // Counted at accept, so a connection that fails its handshake still counts.
        ++connections_;
        handle(fd, reply);
        ::close(fd);
    }
}

namespace {

// Runs an SSL call on a non-blocking socket until it succeeds, fails, or
// the deadline passes. Returns its positive result, or -1.
template <typename F>
int sslCall(SSL* ssl, int fd, std::int64_t deadline, F&& call)
{
    for (;;) {
        // A positive result is success; otherwise the error says whether to wait for input or
        // output before retrying, and any other error ends the call.
        int r = call();
        if (r > 0) return r;
        int e = SSL_get_error(ssl, r);
        os_pollItem item{fd, 0, 0};
        if (e == SSL_ERROR_WANT_READ) {
            item.events = OS_POLL_IN;
        } else if (e == SSL_ERROR_WANT_WRITE) {
            item.events = OS_POLL_OUT;
        } else {
            return -1;
        }
        // The poll is capped by the time left, so one slow peer cannot hold the loop past the
        // deadline.
        int left = os_msUntil(deadline);
        if (left == 0) return -1;
        os_poll(&item, 1, left);
    }
}

bool sendAll(SSL* ssl, int fd, const std::string& bytes, std::int64_t deadline)
{
    std::size_t done = 0;
    // SSL_write may take only part of the data, so the loop resumes from done until all is sent or
    // a call fails.
    while (done < bytes.size()) {
        int n = sslCall(ssl, fd, deadline, [&] {
            return SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
        });
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string trim(const std::string& s)
{
    // Leading blanks and trailing blanks or '\r' are dropped: " a b \r" gives "a b", and an
    // all-blank string gives "".
    std::size_t b = s.find_first_not_of(" \t");
    std::size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

void HttpsServer::handle(int fd, const HttpReply& reply)
{
    // A silent reply holds the accepted socket open without ever starting TLS, until stop().
    if (reply.silent) {
        while (!stopping_) os_sleepMs(20);
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    // One 10-second deadline covers the handshake and reading the whole request.
    std::int64_t deadline = os_monotonicMs() + 10000;
    // A failed handshake, e.g. a client that rejects the certificate, returns before anything is
    // recorded.
    if (sslCall(ssl, fd, deadline, [&] { return SSL_accept(ssl); }) <= 0) {
        SSL_free(ssl);
        ERR_clear_error();
        return;
    }

    // The request line and headers, then the body by its length.
    std::string data;
    char buf[16384];
    std::size_t headEnd;
    // Reads go on until the blank line ending the headers; body bytes read with them stay in data.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        int n = sslCall(ssl, fd, deadline, [&] { return SSL_read(ssl, buf, sizeof buf); });
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    HttpRequest req;
    // If the client stopped before the blank line, an empty request is still recorded below.
    if (headEnd != std::string::npos) {
        std::string head = data.substr(0, headEnd);
        req.head = head;
        data.erase(0, headEnd + 4);
        std::size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        // The request line splits at its first and last spaces, so "GET /a b HTTP/1.1" gives the
        // target "/a b".
        std::size_t s1 = first.find(' ');
        std::size_t s2 = first.rfind(' ');
        if (s1 != std::string::npos && s2 > s1) {
            req.method = first.substr(0, s1);
            req.target = first.substr(s1 + 1, s2 - s1 - 1);
            req.version = first.substr(s2 + 1);
        }
        std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (pos < head.size()) {
            std::size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            std::string line = head.substr(pos, end - pos);
            std::size_t colon = line.find(':');
            // Lines without a colon are skipped; values are trimmed and names kept as sent.
            if (colon != std::string::npos) req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
            pos = end + 2;
        }
        std::size_t length = 0;
        // With no Content-Length the body is taken as empty.
        if (auto cl = req.header("Content-Length")) length = std::stoul(*cl);
        // The request is recorded and the connection dropped without a TLS close or reading the
        // body.
        if (reply.closeBeforeBody) {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(req);
            SSL_free(ssl);
            ERR_clear_error();
            return;
        }
        if (auto ex = req.header("Expect"); ex && *ex == "100-continue") {
            // The interim reply lets a client that waits for it send its body.
            sendAll(ssl, fd, "HTTP/1.1 100 Continue\r\n\r\n", deadline);
        }
        // Reads only until Content-Length bytes are in hand; the body may hold more if the client
        // sent extra.
        while (data.size() < length) {
            int n = sslCall(ssl, fd, deadline, [&] { return SSL_read(ssl, buf, sizeof buf); });
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
        }
        req.body = data;
    }
    {
        // Recorded before replying, so tests see the request even when the reply fails or is
        // dropped.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(req);
    }

    if (!reply.dropConnection) {
        // The delay is cut short by stop(), so a test's teardown need not wait it out.
        std::int64_t until = os_monotonicMs() + reply.delayMs;
        while (!stopping_ && os_monotonicMs() < until) os_sleepMs(10);
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
        // Content-Length always matches the whole body and the connection is marked to close;
        // reply.headers are appended as given.
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
        for (const auto& h : reply.headers) head += h + "\r\n";
        head += "\r\n";
        // A fresh deadline, since the delay may have used up the first one.
        deadline = os_monotonicMs() + 10000;
        bool ok = sendAll(ssl, fd, head, deadline);
        std::size_t pieces = std::max<std::size_t>(reply.pieces, 1);
        // The body is cut into ceil(size / pieces) chunks: a 10-byte body in 3 pieces goes as 4, 4
        // and 2 bytes, with 30 ms between them so the client receives it in several reads.
        std::size_t size = (reply.body.size() + pieces - 1) / pieces;
        for (std::size_t off = 0; ok && off < reply.body.size(); off += size) {
            if (off > 0) os_sleepMs(30);
            ok = sendAll(ssl, fd, reply.body.substr(off, size), deadline);
        }
        SSL_shutdown(ssl);
    }
    // With dropConnection no reply is sent; the socket is closed by run after this returns.
    SSL_free(ssl);
    ERR_clear_error();
}

void HttpsTest::SetUp()
{
    // Both directories point at the test's temporary directory, so files the code under test
    // writes land there.
    CurDir = dir.path().string();
    ExeDir = dir.path().string();
    stop_reset();
    runtime_setDetailedMessages(false);
    runtime_setDebugTrace(false);
    g_aesFault = AES_FAULT_NONE;
    Genparam = &general;
    log_resetScreen();
    // ASSERT ends SetUp on failure, leaving the CA and servers unset.
    ASSERT_EQ(log_open(dir.file("qzr.log").c_str(), false), 0);
    // The CA comes first: both servers load its certificate and key files.
    ca.emplace(dir);
    ASSERT_TRUE(ca->ok) << "the openssl command line could not make the test CA";
    ::setenv("CURL_CA_BUNDLE", ca->caFile.c_str(), 1);
    keyServer.emplace(*ca);
    claimServer.emplace(*ca);
    // The code under test finds the servers through these globals.
    g_httpsPorts.keyPort = keyServer->port();
    g_httpsPorts.claimPort = claimServer->port();
}

void HttpsTest::TearDown()
{
    // The serving threads are joined before the key store and log are closed.
    if (keyServer) keyServer->stop();
    if (claimServer) claimServer->stop();
    keystore_close();
    log_close();
    activity_reset();
    g_aesFault = AES_FAULT_NONE;
    g_httpsPorts = HttpsPorts{};
    ::unsetenv("CURL_CA_BUNDLE");
}

std::string HttpsTest::logText()
{
    // Flushing first makes every line written so far visible in the file.
    log_flush();
    return dir.read("qzr.log");
}

std::string HttpsTest::sqlite(const std::string& sql)
{
    // Runs the sqlite3 command on the key store file; only standard output is returned.
    return runCommand({"sqlite3", "-batch", "-noheader", dir.file(KEY_STORE_FILE), sql}).out;
}

std::optional<std::string> HttpsTest::storedKey(const std::string& indx)
{
    // The 'ROW:' prefix tells a stored empty key apart from no row at all.
    std::string out = sqlite("SELECT 'ROW:' || AppKey FROM KeyStore WHERE INDX='" + indx + "';");
    if (out.rfind("ROW:", 0) != 0) return std::nullopt;
    out.erase(0, 4);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

NetworkDef HttpsTest::httpNetwork(ConnectionDef* cnx, const char* name)
{
    NetworkDef net;
    net.networkName = name;
    // The one connection is both the primary and the current one.
    net.primary = cnx;
    net.curCnx = cnx;
    net.maxProcessingDelay = 5;
    return net;
}

ConnectionDef httpConnection(const char* address)
{
    ConnectionDef cnx;
    cnx.connectionType = CNX_TYPE_HTTP;
    cnx.address = address;
    cnx.connectionTimeout = 3;
    return cnx;
}

transInfo recordOf(const char* office, const char* provider)
{
    transInfo ti;
    // snprintf truncates to the field and always writes a NUL.
    std::snprintf(ti.office, sizeof ti.office, "%s", office);
    std::snprintf(ti.provider, sizeof ti.provider, "%s", provider);
    return ti;
}

StderrCapture::StderrCapture(const std::string& path) : path_(path)
{
    // Flushing first sends earlier buffered output to the real standard error.
    std::fflush(stderr);
    // The original descriptor is kept aside, and not inherited by children, to be restored later.
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture()
{
    // Buffered output is flushed into the file before descriptor 2 is pointed back.
    std::fflush(stderr);
    if (saved_ >= 0) {
        ::dup2(saved_, 2);
        ::close(saved_);
    }
}

std::string StderrCapture::text()
{
    // Flushing makes everything written so far part of the returned text.
    std::fflush(stderr);
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int countOf(const std::string& text, const std::string& needle)
{
    int n = 0;
    // Searching again from pos + 1 counts overlapping matches: countOf("aaa", "aa") is 2.
    for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace qzr::test

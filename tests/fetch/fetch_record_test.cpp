// SPDX-License-Identifier: MIT
// fetchRecord against stand-in servers on loopback (tests/fetch/servers.h), each fetch in a
// death-test child that ends as the program does (tests/fetch/child.h), told of its trust and
// proxies as tests/fetch/settings.h words them.

#include "helper_fetch.h"
#include "record.h"
#include "tests/fetch/child.h"
#include "tests/fetch/servers.h"
#include "tests/fetch/settings.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/session.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Case {
    std::string name;
    Server server;
    std::string path;  // with withPorts' names for ports
    Expect expect;
    Trust trust = Trust::TestRoot;
    int withinSeconds = 0;          // when set, the fetch must have ended by then
    std::optional<int> requests{};  // how many requests the station must have seen
    FetchBounds bounds = testBounds;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.path;
}

class FetchRecordOutcome : public ::testing::TestWithParam<Case> { };

TEST_P(FetchRecordOutcome, AsExpected)
{
    const Case& c = GetParam();
    const std::string address = origin(c.server) + withPorts(c.path);
    writeFile(stationLog(), "");

    Expect expect = c.expect;
    expect.message = withPorts(expect.message, c.server);

    const Outcome outcome = fetch(address, ChildSetting{.env = trustEnv(c.trust), .bounds = c.bounds});
    expectOutcome(outcome, expect, address);
    if (c.requests) {
        const auto requests = splitLines(readFile(stationLog()));
        EXPECT_EQ(requests.size(), static_cast<std::size_t>(*c.requests)) << readFile(stationLog());
        for (const auto& request : requests)
            EXPECT_TRUE(request.starts_with("GET ")) << request;
    }
    if (c.withinSeconds > 0) {
        SKIP_UNLESS_TIMED_BOUNDS_OFFERED();
        EXPECT_LT(outcome.seconds, c.withinSeconds) << "the fetch must give up within its bounds";
    }
}

std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

using enum Server;

Record withTitle(std::string title)
{
    Record record;
    record.Title = std::move(title);
    return record;
}

// station.py pads /size/N to exactly N bytes of {"title": "aaa..."}.
const std::string capTitle(cap - std::string(R"({"title": ""})").size(), 'a');

INSTANTIATE_TEST_SUITE_P(
    Answers, FetchRecordOutcome,
    ::testing::Values(
        Case{"Http11", Station, "/ok", decodes(okRecord), Trust::TestRoot, 0, 1},
        Case{"StationPathServesAnswerFile", Station, "/api/now_playing", decodes(answerRecord)},
        Case{"Gzip", Station, "/gzip", decodes(okRecord)},
        Case{"InterimAnswersBeforeTheFinalOne", Station, "/interim", decodes(okRecord)},
        Case{"RelativeRedirect", Station, "/relative", decodes(okRecord), Trust::TestRoot, 0, 2},
        Case{"Redirect301", Station, "/redirect/1?code=301", decodes(okRecord), Trust::TestRoot, 0, 2},
        Case{"Redirect302", Station, "/redirect/1?code=302", decodes(okRecord), Trust::TestRoot, 0, 2},
        Case{"Redirect303", Station, "/redirect/1?code=303", decodes(okRecord), Trust::TestRoot, 0, 2},
        Case{"Redirect307", Station, "/redirect/1?code=307", decodes(okRecord), Trust::TestRoot, 0, 2},
        Case{"Redirect308", Station, "/redirect/1?code=308", decodes(okRecord), Trust::TestRoot, 0, 2},
        Case{"NineRedirectsTenRequests", Station, "/redirect/9", decodes(okRecord), Trust::TestRoot, 0, 10},
        // Elsewhere on the station's port: followed, as the fetch keeps to a port, not to a host.
        Case{"RedirectToPlainHttp", Station, "/goto?u=http://127.0.0.2:{plain}/ok", decodes(okRecord), Trust::TestRoot,
             0, 1},
        Case{"RedirectToAnotherHostOnThePort", Station, "/goto?u=https://[::1]:{ipv6}/ok", decodes(okRecord),
             Trust::TestRoot, 0, 1},
        Case{"NullBody", Station, "/null", decodes(Record{})},
        Case{"EmptyObject", Station, "/empty-object", decodes(Record{})},
        Case{"BodyOfExactlyTheCap", Station, "/size/" + std::to_string(cap), decodes(withTitle(capTitle))},
        Case{"Ipv6Loopback", Ipv6, "/ok", decodes(okRecord)},
        Case{"RootFromCertificateDirectory", Station, "/ok", decodes(okRecord), Trust::TestRootDirectory},
        // The helper reads its trust from / once it is confined: what was relative is its start's.
        Case{"RootFromRelativeFile", Station, "/ok", decodes(okRecord), Trust::TestRootRelativeFile},
        Case{"RootFromRelativeDirectory", Station, "/ok", decodes(okRecord), Trust::TestRootRelativeDirectory},
        Case{"ChainWithItsIntermediate", FullChain, "/ok", decodes(okRecord), Trust::SecondRoot},
        Case{"SlowButWithinTheBounds", Slow, "/ok", decodes(okRecord)},
        // Slower than the stall bound, each within the bound of its phase.
        Case{"HeadArrivingSlowlyWithinItsBound", Station, "/slow-head/1.5", decodes(okRecord)},
        Case{"RepeatedContentLength", Station, "/lengths/right,right", decodes(okRecord)},
        Case{"ContentLengthListOfOneValue", Station, "/lengths/right+right", decodes(okRecord)},
        Case{"RootFromSecondDirectoryOfList", Station, "/ok", decodes(okRecord), Trust::UnrelatedThenTestRootDirs},
        Case{"RootFromFirstDirectoryOfList", Station, "/ok", decodes(okRecord), Trust::TestRootThenUnrelatedDirs},
        Case{"SecondRootFromDirectoryList", FullChain, "/ok", decodes(okRecord), Trust::TestRootThenUnrelatedDirs},
        Case{"RootFromDirectoryBesideNamedFile", Station, "/ok", decodes(okRecord), Trust::SecondRootFileTestRootDir},
        Case{"RootFromFileBesideNamedDirectory", FullChain, "/ok", decodes(okRecord),
             Trust::SecondRootFileTestRootDir}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    NoResponse, FetchRecordOutcome,
    ::testing::Values(
        Case{"SelfSigned", SelfSigned, "/ok", noResponse},
        Case{"TestRootNotTrustedUnlessNamed", Station, "/ok", noResponse, Trust::Nothing},
        Case{"WrongHostName", WrongName, "/ok",
             noResponseFrom("SSL: no alternative certificate subject name matches target host name '127.0.0.1'")},
        Case{"Expired", Expired, "/ok", noResponse},
        Case{"MissingIntermediate", LeafOnly, "/ok", noResponse, Trust::SecondRoot},
        Case{"TenthRequestRedirectedAgain", Station, "/redirect/10", noResponse, Trust::TestRoot, 0, 10},
        Case{"RedirectToFtp", Station, "/redirect-ftp", noResponseFrom("unsupported protocol scheme \"ftp\""),
             Trust::TestRoot, 0, 1},
        Case{"RedirectToAnotherPort", Station, "/goto?u=https://127.0.0.1:{other}/ok",
             noResponseFrom("redirect to port {other} refused: the fetch keeps to port {port}"), Trust::TestRoot, 0, 1},
        Case{"RedirectToFile", Station, "/redirect-file", noResponseFrom("unsupported protocol scheme \"file\""),
             Trust::TestRoot, 0, 1},
        Case{"ConnectionRefused", Closed, "/ok",
             noResponseFrom("Failed to connect to 127.0.0.1 port {port}: Connection refused")},
        Case{"NeverAnswers", Station, "/hang", noResponseFrom("transfer stalled: under 15 bytes in 1 second"),
             Trust::TestRoot, 4},
        Case{"TlsHandshakeStalls", TlsStall, "/ok", noResponseFrom("TLS handshake timeout"), Trust::TestRoot, 4},
        Case{"ConnectNeverCompletes", ConnectStall, "/ok", noResponseFrom("connection timed out after 2 seconds"),
             Trust::TestRoot, 5},
        Case{"HeadersForever", Station, "/headers-forever", noResponseFrom("timeout awaiting response headers"),
             Trust::TestRoot, 5},
        Case{"Http2StreamReset", Nginx, "/reset", noResponse},
        Case{"OnlyAnUnrelatedDirectory", Station, "/ok", noResponse, Trust::UnrelatedDirectory},
        Case{"HeaderLineTooLong", Station, "/long-header/200000", noResponseFrom("response head too large")},
        // Three redirects of 1.5 s each: every request keeps its own bounds.
        Case{"ChainOutlastingTheWholeFetch", Station, "/slow-redirect/3?seconds=1.5",
             noResponseFrom("fetch took longer than 3 seconds, redirects included"), Trust::TestRoot, 6}),
    caseName);

// One row for each bound at its shipped value, which the rows above meet at the tests' own.
INSTANTIATE_TEST_SUITE_P(ShippedBounds, FetchRecordOutcome,
                         ::testing::Values(Case{"ConnectNeverCompletes",
                                                ConnectStall,
                                                "/ok",
                                                noResponseFrom("connection timed out after 30 seconds"),
                                                Trust::TestRoot,
                                                34,
                                                {},
                                                FetchBounds{}},
                                           Case{"TlsHandshakeStalls",
                                                TlsStall,
                                                "/ok",
                                                noResponseFrom("TLS handshake timeout"),
                                                Trust::TestRoot,
                                                14,
                                                {},
                                                FetchBounds{}},
                                           Case{"HeadersForever",
                                                Station,
                                                "/headers-forever",
                                                noResponseFrom("timeout awaiting response headers"),
                                                Trust::TestRoot,
                                                36,
                                                {},
                                                FetchBounds{}},
                                           Case{"BodyNeverEnds",
                                                Station,
                                                "/trickle",
                                                unreadableAs("response body took longer than 60 seconds"),
                                                Trust::TestRoot,
                                                68,
                                                {},
                                                FetchBounds{}},
                                           Case{"NeverAnswers",
                                                Station,
                                                "/hang",
                                                noResponseFrom("transfer stalled: under 15 bytes in 15 seconds"),
                                                Trust::TestRoot,
                                                20,
                                                {},
                                                FetchBounds{}},
                                           // Five redirects of 25 s each.
                                           Case{
                                               "ChainOutlastingTheWholeFetch",
                                               Station,
                                               "/slow-redirect/5",
                                               noResponseFrom("fetch took longer than 120 seconds, redirects included"),
                                               Trust::TestRoot,
                                               123,
                                               {},
                                               FetchBounds{}}),
                         caseName);

INSTANTIATE_TEST_SUITE_P(
    StatusError, FetchRecordOutcome,
    ::testing::Values(
        Case{"Created201", Station, "/status/201", statusError("status code error: 201 201 Created")},
        Case{"NoContent204", Station, "/status/204", statusError("status code error: 204 204 No Content")},
        Case{"MovedWithoutLocation301", Station, "/status/301",
             statusError("status code error: 301 301 Moved Permanently"), Trust::TestRoot, 0, 1},
        Case{"NotFoundWithValidRecord404", Station, "/status/404", statusError("status code error: 404 404 Not Found")},
        Case{"Unavailable503", Station, "/status/503", statusError("status code error: 503 503 Service Unavailable")},
        Case{"ReasonPhraseAsSent", Station, "/reason",
             statusError("status code error: 503 503 Down For Maintenance, back at 9")},
        Case{"CheckedBeforeTheBody", Station, "/status-then-hang",
             statusError("status code error: 503 503 Service Unavailable"), Trust::TestRoot, 10},
        Case{"Http2NotFound", Nginx, "/status/404", statusError("status code error: 404 404 Not Found")},
        Case{"Http2StandardPhrase", Nginx, "/status/503",
             statusError("status code error: 503 503 Service Unavailable")}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Unreadable, FetchRecordOutcome,
    ::testing::Values(Case{"Truncated", Station, "/truncated",
                           unreadableAs("transfer closed with 1000 bytes remaining to read")},
                      Case{"ConnectionReset", Station, "/reset", unreadable},
                      Case{"DripBelowOneBytePerSecond", Station, "/drip",
                           unreadableAs("transfer stalled: under 15 bytes in 1 second"), Trust::TestRoot, 4},
                      Case{"BodyNeverEnds", Station, "/trickle",
                           unreadableAs("response body took longer than 2 seconds"), Trust::TestRoot, 5},
                      Case{"OverTheCap", Station, "/big", unreadable},
                      Case{"OneByteOverTheCap", Station, "/size/" + std::to_string(cap + 1), unreadable},
                      Case{"EndlessChunks", Station, "/chunked-endless", unreadable},
                      Case{"GzipBomb", Station, "/bomb", unreadable},
                      Case{"HugeContentLength", Station, "/huge-length", unreadable},
                      Case{"BadGzip", Station, "/badgzip", unreadable},
                      Case{"ConflictingContentLengths", Station, "/lengths/short,right",
                           unreadableAs("conflicting Content-Length values in the response")},
                      Case{"ConflictingContentLengthList", Station, "/lengths/right+short",
                           unreadableAs("conflicting Content-Length values in the response")},
                      Case{"DataAfterTheGzipStream", Station, "/gzip-then-more",
                           unreadableAs("data after the end of the compressed body")}),
    caseName);

INSTANTIATE_TEST_SUITE_P(Undecodable, FetchRecordOutcome,
                         ::testing::Values(Case{"NumericYear", Station, "/numeric-year", undecodable},
                                           Case{"EmptyBody", Station, "/empty-body", undecodable},
                                           Case{"NotJson", Station, "/not-json", undecodable},
                                           Case{"TextAfterTheValue", Station, "/trailing", undecodable}),
                         caseName);

// A reason phrase is shown as every other text of the fatal line is: as the station sent it,
// with what a terminal would act on escaped, for the locale's character set.
TEST(FetchRecordReasonPhrase, ShownAsItCameWithControlsEscaped)
{
    struct Setting {
        const char* locale;
        const char* path;
        std::string message;
    };
    const Setting settings[] = {
        {"tr_TR.UTF-8", "/reason-not-ascii", R"(status code error: 503 503 Down \u009b2J for ménage)"},
        {"en_US.ISO-8859-1", "/reason-not-ascii", R"(status code error: 503 503 Down \xc2\x9b2J for m\xc3\xa9nage)"},
        {"C", "/reason-not-ascii", R"(status code error: 503 503 Down \xc2\x9b2J for m\xc3\xa9nage)"},
        {"tr_TR.UTF-8", "/reason-with-controls", R"(status code error: 503 503 Down\x1b[2J\x1b]0;owned\x07 now)"},
        {"C", "/reason-with-controls", R"(status code error: 503 503 Down\x1b[2J\x1b]0;owned\x07 now)"},
    };
    for (const Setting& setting : settings) {
        SCOPED_TRACE(std::string(setting.locale) + " " + setting.path);
        expectOutcome(fetch(origin(Station) + setting.path, ChildSetting{testRoot(), setting.locale}),
                      statusError(setting.message), "");
    }
}

// Qt sets the locale from the environment before the fetch; header names still compare as ASCII.
TEST(FetchRecordLocale, ShoutedRedirectFollowedUnderTurkishLocale)
{
    writeFile(stationLog(), "");
    expectRecord(fetch(origin(Station) + "/shouted-redirect", ChildSetting{testRoot(), "tr_TR.UTF-8"}), okRecord);
    EXPECT_EQ(splitLines(readFile(stationLog())).size(), 2u) << readFile(stationLog());
}

// The resolver's own patience, 20 s for the first try and 40 s for the second, outlasts the
// connect bound (2 s here): the fetch must end at that bound all the same, not when the lookup gives up.
TEST(FetchRecordResolver, LookupThatNeverEndsStopsAtTheConnectBound)
{
    const std::string resolvConf = scratch() + "/resolv.conf";
    const std::string hosts = scratch() + "/hosts";
    const std::string resolverLog = scratch() + "/resolver.log";
    writeFile(resolvConf, "nameserver 127.0.0.1\noptions timeout:20 attempts:2\n");
    writeFile(hosts, "127.0.0.1 localhost\n");
    writeFile(resolverLog, "");

    const Outcome outcome =
        fetch(stationAddress,
              ChildSetting{testRoot(), {}, {{resolvConf, "/etc/resolv.conf"}, {hosts, "/etc/hosts"}}, resolverLog});
    expectOutcome(outcome, noResponseFrom("connection timed out after 2 seconds"), stationAddress);
    EXPECT_GT(outcome.seconds, 1.9) << outcome;
    EXPECT_NE(readFile(resolverLog), "") << "the name server was never asked";
    SKIP_UNLESS_TIMED_BOUNDS_OFFERED();
    EXPECT_LT(outcome.seconds, 4.5) << "the bound is 2 s" << outcome;
}

// A desktop without a proxy: the station's own name looked up in DNS, then TCP to port 443 and
// TLS, all of it inside the sandbox. With both of its addresses answered, glibc sorts them
// (netlink, and a UDP connect to each for its source) and libcurl may try both.
TEST(FetchRecordResolver, StationFoundByNameWithoutAProxy)
{
    struct Setting {
        const char* name;
        bool answersA, answersAaaa;
        std::vector<std::string> reachable;  // where the fetch may have been relayed from
    };
    const Setting settings[] = {
        {"A and AAAA answered", true, true, {"127.0.0.1", "::1"}},
        {"only A answered, AAAA empty", true, false, {"127.0.0.1"}},
        {"only AAAA answered, A empty", false, true, {"::1"}},
    };
    const std::string resolvConf = scratch() + "/desktop-resolv.conf";
    const std::string hosts = scratch() + "/desktop-hosts";
    const std::string log = scratch() + "/station-by-name.log";
    writeFile(resolvConf, "nameserver 127.0.0.1\n");
    writeFile(hosts, "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n");
    const std::vector<BindMount> mounts{{resolvConf, "/etc/resolv.conf"}, {hosts, "/etc/hosts"}};

    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        writeFile(log, "");
        const Outcome outcome = fetch(
            stationAddress,
            ChildSetting{
                testRoot(), {}, mounts, {}, StationByName{port(Station), setting.answersA, setting.answersAaaa, log}});
        if (outcome.status == 98)
            GTEST_SKIP() << readFile(log);
        expectRecord(outcome, answerRecord);
        EXPECT_EQ(outcome.refusalText, "") << "the sandbox refused a call of this path";

        std::set<std::string> asked, relayed;
        for (const std::string& line : splitLines(readFile(log))) {
            if (line.starts_with("asked "))
                asked.insert(line.substr(6));
            else if (line.starts_with("relayed from "))
                relayed.insert(line.substr(13));
            else
                ADD_FAILURE() << "the name server or the relay noted: " << line;
        }
        EXPECT_EQ(asked, (std::set<std::string>{"A api.radioparadise.com", "AAAA api.radioparadise.com"}))
            << readFile(log);
        EXPECT_FALSE(relayed.empty()) << readFile(log);
        for (const std::string& from : relayed)
            EXPECT_NE(std::ranges::find(setting.reachable, from), setting.reachable.end())
                << "relayed from " << from << ", which was not answered";
    }
}

// With SSL_CERT_DIR unset the system's directory is read, a named SSL_CERT_FILE or not. The test
// root stands in for the system's roots, in a mount namespace of the child's own.
TEST(FetchRecordTrust, SystemDirectoryReadUnlessADirectoryIsNamed)
{
    const std::vector<BindMount> systemRoots{{certificate("cadir"), "/etc/ssl/certs"}};
    const std::string address = origin(Station) + "/ok";
    struct Setting {
        const char* name;
        Environment env;
        Expect expect;
    };
    const Setting settings[] = {
        {"nothing named", {}, decodes(okRecord)},
        {"a file named", {{"SSL_CERT_FILE", certificate("root2.pem")}}, decodes(okRecord)},
        {"an unrelated directory named", {{"SSL_CERT_DIR", secondRootDirectory()}}, noResponse},
    };
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        expectOutcome(fetch(address, ChildSetting{setting.env, {}, systemRoots}), setting.expect, address);
    }
}

// A trust the user named that cannot serve is named with its variable, before the words of the
// failure it caused.
TEST(FetchRecordTrust, NamedTrustThatCannotServeNamesItsVariable)
{
    const std::string address = origin(Station) + "/ok";
    const std::string notCertificates = scratch() + "/not-certificates.txt";
    writeFile(notCertificates, "no certificate in here\n");
    const std::string unhashed = scratch() + "/unhashed";
    fs::create_directories(unhashed);
    fs::copy_file(certificate("ca.pem"), unhashed + "/ca.pem", fs::copy_options::overwrite_existing);
    const std::string noRoot = "SSL certificate problem: unable to get local issuer certificate";
    struct Setting {
        const char* name;
        Environment env;
        Expect expect;
    };
    const Setting settings[] = {
        {"a file that is not there",
         {{"SSL_CERT_FILE", "/nonexistent"}},
         noResponseFrom("SSL_CERT_FILE=/nonexistent: error setting certificate file: /nonexistent")},
        {"a file of no certificates",
         {{"SSL_CERT_FILE", notCertificates}, {"SSL_CERT_DIR", certificate("cadir")}},
         noResponseFrom("SSL_CERT_FILE=" + notCertificates + ": error setting certificate file: " + notCertificates)},
        {"a directory that is not there",
         {{"SSL_CERT_DIR", "/nonexistent"}},
         noResponseFrom("SSL_CERT_DIR=/nonexistent: No such file or directory; " + noRoot)},
        {"a file as the directory",
         {{"SSL_CERT_DIR", notCertificates}},
         noResponseFrom("SSL_CERT_DIR=" + notCertificates + ": Not a directory; " + noRoot)},
        {"a directory without hashed names",
         {{"SSL_CERT_DIR", unhashed}},
         noResponseFrom("SSL_CERT_DIR=" + unhashed
                        + ": no certificates under hashed names (openssl rehash makes them); " + noRoot)},
        {"one of a list",
         {{"SSL_CERT_DIR", secondRootDirectory() + ":/nonexistent"}},
         noResponseFrom("SSL_CERT_DIR=" + secondRootDirectory()
                        + ":/nonexistent: /nonexistent: No such file or directory; " + noRoot)},
        // What cannot serve is not named where the fetch did not need it.
        {"a directory not needed",
         {{"SSL_CERT_FILE", certificate("ca.pem")}, {"SSL_CERT_DIR", "/nonexistent"}},
         decodes(okRecord)},
        // Nor where the directories could serve: the fault is elsewhere.
        {"a directory that holds another root", {{"SSL_CERT_DIR", secondRootDirectory()}}, noResponseFrom(noRoot)},
    };
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        expectOutcome(fetch(address, setting.env), setting.expect, address);
    }
}

// With nothing named, the system's roots are where the OpenSSL in use keeps them: a hashed
// directory (Debian), a bundle beside a directory without hashes (Fedora), or both. Stand-ins
// for them, holding the test root, are mounted at OpenSSL's default paths in the child.
TEST(FetchRecordTrust, SystemRootsWhereOpenSslKeepsThem)
{
    const fs::path defaultDirectory = fs::weakly_canonical(X509_get_default_cert_dir());
    const fs::path defaultFile = fs::weakly_canonical(X509_get_default_cert_file());
    const bool fileInDirectory = defaultFile.parent_path() == defaultDirectory;
    if (!fileInDirectory && !fs::exists(defaultFile))
        GTEST_SKIP() << "no " << defaultFile << " to mount a stand-in bundle on";

    struct Layout {
        const char* name;
        bool hashedDirectory, bundle;
    };
    const Layout layouts[] = {
        {"hashed directory alone", true, false},
        {"bundle beside a directory without hashes", false, true},
        {"both", true, true},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const fs::path directory = fs::path(scratch()) / "system-roots" / layout.name;
        fs::remove_all(directory);
        fs::create_directories(directory);
        if (layout.hashedDirectory)
            fs::copy(certificate("cadir"), directory, fs::copy_options::copy_symlinks | fs::copy_options::recursive);
        else
            writeFile(directory / "README", "no hashes here\n");
        std::vector<BindMount> mounts{{directory.string(), defaultDirectory.string()}};
        // The bundle at the default file; where there is none, that file holds an unrelated root.
        const std::string bundle = certificate(layout.bundle ? "ca.pem" : "root2.pem");
        if (fileInDirectory && layout.bundle)
            fs::copy_file(bundle, directory / defaultFile.filename());
        else if (!fileInDirectory)
            mounts.push_back({bundle, defaultFile.string()});

        for (const Server server : {Server::Station, Server::SelfSigned}) {
            const std::string address = origin(server) + "/ok";
            SCOPED_TRACE(address);
            expectOutcome(fetch(address, ChildSetting{{}, {}, mounts}),
                          server == Server::Station ? decodes(okRecord) : noResponse, address);
        }
    }
}

// The program names itself in every request, redirected or through a proxy; otherwise the
// request is libcurl's standard one.
TEST(FetchRecordRequest, EveryRequestOfARedirectChainNamesTheProgram)
{
    writeFile(stationHeads(), "");
    expectRecord(fetch(origin(Station) + "/redirect/2", testRoot()), okRecord);

    const auto heads = loggedHeads(stationHeads());
    ASSERT_EQ(heads.size(), 3u) << readFile(stationHeads());
    for (const auto& head : heads) {
        EXPECT_EQ(headerNames(head), (std::vector<std::string>{"Host", "User-Agent", "Accept", "Accept-Encoding"}))
            << readFile(stationHeads());
        EXPECT_EQ(head.at(2), "User-Agent: rp-nowplaying/" + version);
    }
}

// fetchRecord hands back what the fatal line would say, and the process goes on.
TEST(FetchRecord, HandsBackTheRecordOrTheMessage)
{
    struct Case {
        std::string address;
        Record value;
        std::string error;  // a regular expression
    };
    const std::string closed = "https://127.0.0.1:" + std::to_string(port(Closed)) + "/ok";
    const Case cases[] = {
        {origin(Station) + "/ok", okRecord, ""},
        {origin(Station) + "/status/503", {}, "status code error: 503 503 Service Unavailable"},
        {origin(Station) + "/status-then-hang", {}, "status code error: 503 503 Service Unavailable"},
        {origin(Station) + "/truncated", {}, R"((?!Get "|status code error|JSON decode error!)\S.*)"},
        {origin(Station) + "/not-json", {}, "JSON decode error! \\S.*"},
        {closed, {}, "Get \"" + literally(closed) + "\": \\S.*"},
    };
    // Not ASSERT: the death-test child runs this loop again, and must reach its own fetch.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const Outcome outcome = fetch(c.address, ChildSetting{testRoot()}, Entry::FetchRecord);
        EXPECT_EQ(outcome.status, 0) << outcome;
        EXPECT_EQ(outcome.stdoutText, "Starting on GUI\n") << outcome;
        EXPECT_EQ(outcome.stderrText, "") << outcome;
        EXPECT_TRUE(sameText(outcome.recordText, describe(c.value)));
        EXPECT_TRUE(std::regex_match(outcome.errorText, std::regex(c.error)))
            << "error: " << quoted(outcome.errorText) << "\n  wanted: " << c.error;
    }
}

TEST(FetchRecordHttp2, OfferedInTheHandshakeAndUsed)
{
    const std::string address = origin(Nginx) + "/api/now_playing";
    const std::string accessLog = nginxDirectory() + "/access.log";
    writeFile(accessLog, "");

    expectRecord(fetch(address, testRoot()), answerRecord);

    // nginx writes its line once the answer is out, which may be just after the client has it.
    std::string logged;
    for (const auto deadline = Clock::now() + 5s; logged.empty() && Clock::now() < deadline;) {
        std::this_thread::sleep_for(20ms);
        logged = readFile(accessLog);
    }
    EXPECT_EQ(logged, "HTTP/2.0 200 /api/now_playing gzip\n");
}

struct ProxyCase {
    std::string name;
    Environment env;      // the value "{proxy}" is the CONNECT proxy, "{proxy by name}" the same as localhost,
                          // "{closed}" a port where nothing listens
    bool builtInAddress;  // the station's own address, which only the proxy's route can reach
    bool proxied;         // whether the proxy must have carried the request
};

void PrintTo(const ProxyCase& c, std::ostream* out)
{
    for (const auto& [name, value] : c.env)
        *out << name << "=" << value << " ";
    *out << (c.builtInAddress ? "to the built-in address" : "to loopback");
}

class FetchRecordProxy : public ::testing::TestWithParam<ProxyCase> { };

TEST_P(FetchRecordProxy, Route)
{
    const ProxyCase& c = GetParam();
    const std::string station = "127.0.0.1:" + std::to_string(port(Station));
    const std::string address = c.builtInAddress ? std::string(stationAddress) : "https://" + station + "/ok";
    const Environment env = withProxies(c.env);
    writeFile(proxyLog(), "");

    expectRecord(fetch(address, env), c.builtInAddress ? answerRecord : okRecord);
    const std::string target = c.builtInAddress ? "api.radioparadise.com:443" : station;
    EXPECT_EQ(readFile(proxyLog()), c.proxied ? "CONNECT " + target + " HTTP/1.1\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Environment, FetchRecordProxy,
    ::testing::Values(
        ProxyCase{"HttpsProxy", {{"HTTPS_PROXY", "{proxy}"}}, true, true},
        ProxyCase{"LowerCaseHttpsProxy", {{"https_proxy", "{proxy}"}}, true, true},
        ProxyCase{"UpperCaseWins", {{"HTTPS_PROXY", "{proxy}"}, {"https_proxy", "{closed}"}}, true, true},
        // Its name looked up by the fetch itself, the station's by the proxy.
        ProxyCase{"ProxyByName", {{"HTTPS_PROXY", "{proxy by name}"}}, true, true},
        ProxyCase{"LoopbackAddressProxiedToo", {{"HTTPS_PROXY", "{proxy}"}}, false, true},
        ProxyCase{"NoProxy", {{"HTTPS_PROXY", "{proxy}"}, {"NO_PROXY", "127.0.0.1"}}, false, false},
        ProxyCase{"LowerCaseNoProxy", {{"HTTPS_PROXY", "{proxy}"}, {"no_proxy", "127.0.0.1"}}, false, false},
        ProxyCase{"UpperCaseNoProxyWins",
                  {{"HTTPS_PROXY", "{proxy}"}, {"NO_PROXY", "elsewhere.example"}, {"no_proxy", "127.0.0.1"}},
                  false,
                  true},
        ProxyCase{"AllProxyIgnored", {{"ALL_PROXY", "{proxy}"}, {"all_proxy", "{proxy}"}}, false, false},
        ProxyCase{"HttpProxyIgnored", {{"HTTP_PROXY", "{proxy}"}, {"http_proxy", "{proxy}"}}, false, false}),
    [](const auto& info) { return info.param.name; });

// The tunnel is part of the connection, with its 2 s here; the TLS handshake's 1 s starts once
// the proxy has answered.
struct TunnelCase {
    std::string name;
    double tunnelSeconds;  // how long the proxy holds the CONNECT
    Server server;         // Station: the station's own address, routed by the proxy
    Expect expect;         // "{proxy}" in its message stands for the proxy's host and port
    double atLeast, within;
};

void PrintTo(const TunnelCase& c, std::ostream* out)
{
    *out << c.name;
}

class FetchRecordTunnel : public ::testing::TestWithParam<TunnelCase> { };

TEST_P(FetchRecordTunnel, Bounds)
{
    const TunnelCase& c = GetParam();
    const int proxy = delayingProxyPort(c.tunnelSeconds);
    const std::string address = c.server == Server::Station ? std::string(stationAddress) : origin(c.server) + "/ok";
    Expect expect = c.expect;
    if (const auto at = expect.message.find("{proxy}"); at != std::string::npos)
        expect.message.replace(at, 7, "127.0.0.1:" + std::to_string(proxy));

    const Outcome outcome =
        fetch(address, Environment{testRoot().front(), {"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy)}});
    expectOutcome(outcome, expect, address);
    EXPECT_GT(outcome.seconds, c.atLeast) << outcome;
    SKIP_UNLESS_TIMED_BOUNDS_OFFERED();
    EXPECT_LT(outcome.seconds, c.within) << outcome;
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, FetchRecordTunnel,
    ::testing::Values(TunnelCase{"SlowerThanTheTlsBound", 1.5, Server::Station, decodes(answerRecord), 1.4, 4},
                      TunnelCase{"NeverOpens", 100, Server::Station,
                                 noResponseFrom("proxy {proxy} opened no tunnel within 2 seconds"), 1.9, 4.5},
                      TunnelCase{"TlsBoundStartsWithTheTunnel", 1.5, Server::TlsStall,
                                 noResponseFrom("TLS handshake timeout"), 2.4, 5}),
    [](const auto& info) { return info.param.name; });

// A proxy that cannot be reached is named, with the variable that named it.
TEST(FetchRecordProxyFailure, ProxyThatCannotBeReachedIsNamedWithItsVariable)
{
    const std::string station = origin(Station) + "/ok";
    const std::string closedStation = "https://127.0.0.1:" + std::to_string(port(Closed)) + "/ok";
    const std::string closed = "127.0.0.1:" + std::to_string(port(Closed));
    const std::string connectStall = "127.0.0.1:" + std::to_string(port(ConnectStall));
    // Names found in these files alone, so that a name found nowhere fails at once.
    const std::string nsswitch = scratch() + "/files-only-nsswitch.conf";
    writeFile(nsswitch, "hosts: files\n");
    const std::vector<BindMount> filesOnly{{nsswitch, "/etc/nsswitch.conf"}};
    struct Setting {
        const char* name;
        std::string address;
        Environment env;
        std::vector<BindMount> mounts;
        std::string cause;
    };
    const Setting settings[] = {
        {"HTTPS_PROXY refuses",
         station,
         {{"HTTPS_PROXY", "{closed}"}},
         {},
         "proxy " + closed + " from HTTPS_PROXY: Connection refused"},
        {"https_proxy refuses",
         station,
         {{"https_proxy", "{closed}"}},
         {},
         "proxy " + closed + " from https_proxy: Connection refused"},
        {"no port written: libcurl's default",
         station,
         {{"HTTPS_PROXY", "127.0.0.2"}},
         {},
         "proxy 127.0.0.2:1080 from HTTPS_PROXY: Connection refused"},
        {"a name found nowhere",
         station,
         {{"https_proxy", "http://proxy.invalid:3128"}},
         filesOnly,
         "proxy proxy.invalid:3128 from https_proxy: Could not resolve proxy: proxy.invalid"},
        // Taken into the backlog and never accepted: the connect bound, 2 s here.
        {"a proxy that never completes the connection",
         station,
         {{"HTTPS_PROXY", "http://" + connectStall}},
         {},
         "proxy " + connectStall + " from HTTPS_PROXY: connection timed out after 2 seconds"},
        // The station itself refusing, reached around the proxy, is no fault of the proxy's.
        {"NO_PROXY names the host",
         closedStation,
         {{"HTTPS_PROXY", "{proxy}"}, {"NO_PROXY", "127.0.0.1"}},
         {},
         "Failed to connect to 127.0.0.1 port " + std::to_string(port(Closed)) + ": Connection refused"},
    };
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        expectOutcome(fetch(setting.address, ChildSetting{withProxies(setting.env), {}, setting.mounts}),
                      noResponseFrom(setting.cause), setting.address);
    }
}

// Schemes compare without regard to case: an address written HTTPS goes through the proxy too.
TEST(FetchRecordProxyScheme, SchemeInCapitalsProxiedToo)
{
    const std::string station = "127.0.0.1:" + std::to_string(port(Station));
    writeFile(proxyLog(), "");
    expectRecord(fetch("HTTPS://" + station + "/ok", withProxies({{"HTTPS_PROXY", "{proxy}"}})), okRecord);
    EXPECT_EQ(readFile(proxyLog()), "CONNECT " + station + " HTTP/1.1\n");
}

// Through the proxy a redirect keeps to the address's port as the tunnel's target, and stays
// in the proxy: the sandbox lets the fetch connect to the proxy's port alone.
TEST(FetchRecordProxyRedirect, KeepsToThePortAndTheProxy)
{
    struct Setting {
        const char* name;
        std::string to;  // where the Station redirects, with withPorts' names
        Expect expect;
        std::vector<std::string> tunnels;  // the targets the proxy is asked for
    };
    const Setting settings[] = {
        {"elsewhere on the port",
         "https://[::1]:{ipv6}/ok",
         decodes(okRecord),
         {"127.0.0.1:{station}", "[::1]:{ipv6}"}},
        {"another port",
         "https://127.0.0.1:{other}/ok",
         noResponseFrom("redirect to port {other} refused: the fetch keeps to port {station}"),
         {"127.0.0.1:{station}"}},
        {"plain HTTP, which goes direct",
         "http://127.0.0.2:{plain}/ok",
         noResponseFrom("redirect to plain HTTP refused: it would not go through the proxy"),
         {"127.0.0.1:{station}"}},
    };
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        const std::string address = origin(Station) + "/goto?u=" + withPorts(setting.to);
        Expect expect = setting.expect;
        expect.message = withPorts(expect.message);
        std::string tunnels;
        for (const std::string& target : setting.tunnels)
            tunnels += "CONNECT " + withPorts(target) + " HTTP/1.1\n";
        writeFile(proxyLog(), "");

        expectOutcome(fetch(address, withProxies({{"HTTPS_PROXY", "{proxy}"}})), expect, address);
        EXPECT_EQ(readFile(proxyLog()), tunnels);
    }
}

TEST(FetchRecordRequest, ProxyTunnelRequestNamesTheProgram)
{
    writeFile(stationHeads(), "");
    writeFile(proxyHeads(), "");
    expectRecord(fetch(stationAddress, withProxies({{"HTTPS_PROXY", "{proxy}"}})), answerRecord);

    for (const std::string& log : {proxyHeads(), stationHeads()}) {
        const auto heads = loggedHeads(log);
        ASSERT_EQ(heads.size(), 1u) << readFile(log);
        EXPECT_EQ(std::ranges::count(heads.front(), "User-Agent: rp-nowplaying/" + version), 1) << readFile(log);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::testing::AddGlobalTestEnvironment(new FetchEnvironment);
    return RUN_ALL_TESTS();
}

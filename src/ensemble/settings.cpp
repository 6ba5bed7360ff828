/*
 * Maps a sweep's settings to and from settings.json with nlohmann::json and builds each run's
 * TRunSetup from them and a plan row. Identity holds only the values that decide run results, and
 * ToJson stores a SHA-256 of its dump. After LoadSettings, CheckSettingsUnedited recomputes that
 * hash, and CheckRecordedInputs also rehashes the plan copy and input files against the recorded
 * hashes. The file hashing reads regular files with OpenSSL's EVP API. Path helpers give the fixed
 * layout of a result folder, and CheckResultsRecord verifies merged result files against
 * results.json.
 */
#include "ensemble/settings.h"

#include <set>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "model/stypes.h"

#ifndef DEZA_VERSION
#define DEZA_VERSION "unknown"
#endif

namespace ensemble {

using nlohmann::json;

namespace {

// An empty optional becomes JSON null, which GetOpt reads back as nullopt.
template <class T>
json Opt(const std::optional<T>& v)
{
    return v ? json(*v) : json(nullptr);
}

// A missing key and a null value both give nullopt. A value of the wrong type throws
// json::exception, which LoadSettings turns into PlanError.
template <class T>
std::optional<T> GetOpt(const json& j, const char* key)
{
    if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
    return j.at(key).get<T>();
}

}  // namespace

// Jobs, timeout, creation time and command are left out, so changing them neither alters the hash
// nor counts as an edit.
json SweepSettings::Identity() const
{
    json j{
        {"params", {{"path", params}, {"sha256", paramsSha256}}},
        {"drivers", {{"path", drivers}, {"sha256", driversSha256}}},
        {"plan", {{"path", plan}, {"folder", planFolder}, {"sha256", planSha256}}},
        {"time", {{"start", Opt(start)}, {"stop", Opt(stop)}, {"step", Opt(step)}, {"output_step", Opt(outputStep)}}},
        {"hold", hold},
        {"reset", reset},
        {"reset_every", Opt(resetEvery)},
        {"repeat_drivers", Opt(repeatDrivers)},
        {"keep", keep},
        {"full", full},
    };
    // Only where there are some, so that older sweeps without them compare.
    if (!designSha256.empty()) j["design"] = {{"sha256", designSha256}};
    if (!rowInputs.empty()) {
        json inputs = json::array();
        for (const auto& [path, sha] : rowInputs) inputs.push_back({{"path", path}, {"sha256", sha}});
        j["row_drivers"] = inputs;
    }
    return j;
}

// settings_sha256 hashes Identity().dump() with no indent. nlohmann's default object keeps keys
// sorted, so FromJson followed by Identity reproduces the same text when nothing was edited.
json SweepSettings::ToJson() const
{
    json j = Identity();
    j["program"] = {{"name", "dezarun"}, {"version", DEZA_VERSION}};
    j["model"] = {{"name", ModelDef.modelname}, {"version", ModelDef.versionnumber}, {"time_unit", ModelDef.timeunit}};
    // A timeout of zero or less is stored as null, and FromJson then leaves runTimeout at its
    // default.
    j["run_timeout"] = runTimeout > 0 ? json(runTimeout) : json(nullptr);
    j["jobs"] = jobs;
    j["created"] = created;
    j["command"] = command;
    // Its own run settings' hash: the shards hold the kept series by
    // position only, so an edited keep list would relabel them.
    j["settings_sha256"] = Sha256Text(Identity().dump());
    return j;
}

// The identity keys are read with at() and throw json::out_of_range when absent. The keys from
// design onward are optional.
SweepSettings SweepSettings::FromJson(const json& j)
{
    SweepSettings s;
    s.params = j.at("params").at("path").get<std::string>();
    s.paramsSha256 = j.at("params").at("sha256").get<std::string>();
    s.drivers = j.at("drivers").at("path").get<std::string>();
    s.driversSha256 = j.at("drivers").at("sha256").get<std::string>();
    s.plan = j.at("plan").at("path").get<std::string>();
    s.planFolder = j.at("plan").at("folder").get<std::string>();
    s.planSha256 = j.at("plan").at("sha256").get<std::string>();
    const json& t = j.at("time");
    s.start = GetOpt<double>(t, "start");
    s.stop = GetOpt<double>(t, "stop");
    s.step = GetOpt<double>(t, "step");
    s.outputStep = GetOpt<double>(t, "output_step");
    s.hold = j.at("hold").get<std::vector<std::string>>();
    s.reset = j.at("reset").get<std::vector<std::string>>();
    s.resetEvery = GetOpt<int>(j, "reset_every");
    s.repeatDrivers = GetOpt<int>(j, "repeat_drivers");
    s.keep = j.at("keep").get<std::vector<std::string>>();
    s.full = j.at("full").get<bool>();
    if (j.contains("design")) s.designSha256 = j.at("design").at("sha256").get<std::string>();
    if (j.contains("row_drivers"))
        for (const json& e : j.at("row_drivers"))
            s.rowInputs.emplace_back(e.at("path").get<std::string>(), e.at("sha256").get<std::string>());
    if (auto t2 = GetOpt<double>(j, "run_timeout")) s.runTimeout = *t2;
    if (j.contains("jobs")) s.jobs = j.at("jobs").get<int>();
    if (j.contains("created")) s.created = j.at("created").get<std::string>();
    if (j.contains("command")) s.command = j.at("command").get<std::string>();
    if (j.contains("settings_sha256")) s.identitySha256 = j.at("settings_sha256").get<std::string>();
    return s;
}

// The settings give the base, and the row's non-empty cells override it. For example, with
// settings step 10 and a row whose step cell is 5 and whose output-step cell is empty, r.step is 5
// and r.outputStep keeps the settings' value.
TRunSetup SetupFor(const SweepSettings& s, const Plan& plan, size_t run, const std::string& output)
{
    TRunSetup r;
    r.params = s.params;
    r.drivers = s.drivers;
    r.output = output;
    if (s.start) r.start = *s.start;
    if (s.stop) r.stop = *s.stop;
    if (s.step) r.step = *s.step;
    r.outputStep = s.outputStep;
    r.hold = s.hold;
    r.reset = s.reset;
    r.resetEvery = s.resetEvery;
    r.repeatDrivers = s.repeatDrivers;
    // run indexes plan.runs. When the plan came from ReadPlanRows, this is the position among the
    // rows read, not the plan's row number.
    const PlanRun& pr = plan.runs[run];
    for (size_t c = 0; c < plan.columns.size(); ++c) {
        const PlanColumn& col = plan.columns[c];
        if (col.kind == ColumnKind::Drivers) {
            // An empty resolved path means the row's drivers cell was empty, so the base driver
            // file stays.
            if (!pr.drivers.empty()) r.drivers = pr.drivers;
            continue;
        }
        const double v = pr.values[c];
        if (std::isnan(v)) continue;
        switch (col.kind) {
            case ColumnKind::State:
            // Overrides go into sets in column order.
            case ColumnKind::Param: r.sets.emplace_back(col.name, v); break;
            case ColumnKind::Start: r.start = v; break;
            case ColumnKind::Stop: r.stop = v; break;
            case ColumnKind::Step: r.step = v; break;
            case ColumnKind::OutputStep: r.outputStep = v; break;
            case ColumnKind::Drivers: break;
        }
    }
    // dezarun's default output step is the time step: a plan that changes
    // the step without an output step keeps "output step = step".
    return r;
}

namespace {
// Lowercase hex, two characters per byte: byte 0x3a becomes "3a". SHA-256's 32 bytes give 64
// characters.
std::string Hex(const unsigned char* md, unsigned int len)
{
    static const char* const hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}
}  // namespace

std::string Sha256Text(std::string_view bytes)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    return Hex(md, len);
}

std::string FileSha256(const std::string& path)
{
    // Regular files only, and the open does not wait: a pipe would block it,
    // a device such as /dev/zero never end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // O_NONBLOCK only keeps the open from waiting. Any file that is not regular is refused just
    // below, after fstat.
    if (fd < 0) throw Exception("Cannot read \"" + path + "\": " + std::strerror(errno));
    struct stat st;
    const bool known = ::fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
        // why is built before close so that close cannot overwrite the errno being reported.
        const std::string why = known ? "Not a regular file" : std::strerror(errno);
        ::close(fd);
        throw Exception("Cannot read \"" + path + "\": " + why);
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried rather than reported as an error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved because the free and close calls that follow may change it.
            const int err = errno;
            EVP_MD_CTX_free(ctx);
            ::close(fd);
            throw Exception("Cannot read \"" + path + "\": " + std::strerror(err));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx, buf, size_t(n));
    }
    ::close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    return Hex(md, len);
}

// On an error the path is returned unchanged. Otherwise "." and ".." are resolved textually:
// "a/../b" from /w gives "/w/b".
std::string AbsolutePath(const std::string& path)
{
    std::error_code ec;
    const auto p = std::filesystem::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

std::string FolderOf(const std::string& path)
{
    const std::string abs = AbsolutePath(path);
    const size_t slash = abs.find_last_of('/');
    // "/w/p.csv" gives "/w", and "/p.csv", whose slash sits at 0, gives "/" rather than an empty
    // string.
    return slash == 0 ? "/" : abs.substr(0, slash);
}

std::string UtcNow()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills the caller's tm instead of a shared static one. The 20-character result fits
    // buf.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The fixed names inside a result folder: each helper appends one name to dir.
std::string SettingsPath(const std::string& dir) { return dir + "/settings.json"; }
std::string PlanCopyPath(const std::string& dir) { return dir + "/plan.csv"; }
std::string PlanIndexPath(const std::string& dir) { return dir + "/plan.index"; }
std::string ShardsDir(const std::string& dir) { return dir + "/shards"; }
std::string RunsDir(const std::string& dir) { return dir + "/runs"; }

// Read errors from ReadWholeFile propagate unchanged. Malformed or incomplete JSON becomes a
// PlanError naming the file.
SweepSettings LoadSettings(const std::string& dir)
{
    const std::string path = SettingsPath(dir);
    const std::string text = ReadWholeFile(path, path);
    try {
        return SweepSettings::FromJson(json::parse(text));
    } catch (const json::exception& e) {
        throw PlanError(path + ": not a sweep's settings file (" + e.what() + ")");
    }
}

Plan LoadPlan(const std::string& dir, const SweepSettings& s)
{
    // The copy inside dir is read, but relative driver paths resolve against the recorded
    // planFolder, as they did when the sweep began.
    return ReadPlan(PlanCopyPath(dir), s.planFolder, PlanCopyPath(dir));
}

void CheckSettingsUnedited(const std::string& dir, const SweepSettings& s)
{
    // Settings without a recorded hash are not checked.
    if (!s.identitySha256.empty() && Sha256Text(s.Identity().dump()) != s.identitySha256)
        throw PlanError(SettingsPath(dir) +
                        " has been edited since the sweep began: its run settings (kept series, times, files) no "
                        "longer match the SHA-256 recorded in it, and the runs were made with the first ones. "
                        "Put it back, or start a new sweep for other settings");
}

// The settings are checked first, then each file in turn, and the first mismatch is the one
// raised. An unreadable file is reported as PlanError too.
void CheckRecordedInputs(const std::string& dir, const SweepSettings& s)
{
    const auto check = [&](const std::string& path, const std::string& sha, const std::string& what) {
        std::string now;
        try {
            now = FileSha256(path);
        } catch (const Exception& e) {
            throw PlanError(what + " " + path + " cannot be read (" + e.Message() +
                            "); the sweep's results rest on it");
        }
        if (now != sha)
            throw PlanError(what + " " + path + " has changed since the sweep began (its SHA-256 differs from " +
                            SettingsPath(dir) + "): its results would not be what the runs used");
    };
    CheckSettingsUnedited(dir, s);
    check(PlanCopyPath(dir), s.planSha256, "the plan copy");
    // The design is checked only when its hash was recorded.
    if (!s.designSha256.empty()) check(dir + "/plan.json", s.designSha256, "the plan's design");
    check(s.params, s.paramsSha256, "the parameter file");
    check(s.drivers, s.driversSha256, "the driver file");
    for (const auto& [path, sha] : s.rowInputs) check(path, sha, "the plan's driver file");
}

std::string ResultsRecordPath(const std::string& dir) { return dir + "/results.json"; }

std::string ResultsRecordText(const std::vector<std::pair<std::string, std::string>>& files)
{
    json list = json::array();
    for (const auto& [name, sha] : files) list.push_back({{"name", name}, {"sha256", sha}});
    const json j{{"files", list}, {"program", {{"name", "dezarun"}, {"version", DEZA_VERSION}}}, {"created", UtcNow()}};
    // Indented two spaces and ended with a newline. The creation time differs on each call, so the
    // text is not reproducible.
    return j.dump(2) + "\n";
}

std::map<std::string, std::string> CheckResultsRecord(const std::string& dir, const std::vector<std::string>& names)
{
    std::map<std::string, std::string> checked;
    const std::string path = ResultsRecordPath(dir);
    struct stat st;
    // With no record there is nothing to check, and an empty map is returned. lstat does not
    // follow links, so a dangling link is not ENOENT and ReadWholeFile reports it.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return checked;
    std::map<std::string, std::string> recorded;
    const std::string text = ReadWholeFile(path, path);
    try {
        const json record = json::parse(text);
        for (const json& e : record.at("files"))
            recorded[e.at("name").get<std::string>()] = e.at("sha256").get<std::string>();
    } catch (const json::exception& e) {
        throw PlanError(path + ": not a sweep's record of its results (" + e.what() + ")");
    }
    // Each requested name must appear in the record and hash to the recorded value. The map
    // returned holds the hashes just computed.
    for (const std::string& name : names) {
        const std::string file = dir + "/" + name;
        const auto it = recorded.find(name);
        if (it == recorded.end())
            throw PlanError(path + " records no SHA-256 of " + file + ": the folder's files do not belong together");
        std::string now;
        try {
            now = FileSha256(file);
        } catch (const Exception& e) {
            throw PlanError(e.Message() + ": " + path + " records it as one of the sweep's results");
        }
        if (now != it->second)
            throw PlanError(file + " has changed since the sweep's merge wrote it (its SHA-256 differs from " + path +
                            "): it no longer holds the runs' results. Merge the shards again (dezarun sweep-merge " +
                            dir + ")");
        checked[name] = now;
    }
    return checked;
}

// Each distinct resolved driver path is hashed once, in first-seen order. Runs that use the base
// drivers are skipped.
std::vector<std::pair<std::string, std::string>> RowInputs(const Plan& plan)
{
    std::vector<std::pair<std::string, std::string>> inputs;
    std::set<std::string> seen;
    for (const PlanRun& r : plan.runs)
        if (!r.drivers.empty() && seen.insert(r.drivers).second) inputs.emplace_back(r.drivers, FileSha256(r.drivers));
    return inputs;
}

}  // namespace ensemble

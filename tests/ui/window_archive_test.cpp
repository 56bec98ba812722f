// The window archiving into the test cluster's gateway as the headless recorder does: settings
// that name an archive, a few short files recorded from the test signal on a scaled clock, each
// file stored in the bucket (read back with awscli, an independent client), and the window's
// archive row saying what waits and fails while the gateway is away, then that nothing waits.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "evidence/manifest.h"
#include "recorder/recorder.h"
#include "tests/archive/cluster.h"
#include "tests/recorder/rig.h"
#include "ui/main_window.h"
#include "ui/skin_layout.h"
#include "ui/skinned_controls.h"
#include "ui/status_panel.h"
#include "user_settings.h"
#include "wait_until.h"

namespace lx::ui {
namespace {

namespace fs = std::filesystem;

// The last "archived" line of each name in the folder's manifest.
std::map<std::string, ManifestLine> ArchivedLines(const std::string& folder) {
    std::map<std::string, ManifestLine> out;
    for (const std::string& text : ReadManifest(folder + kManifestName).lines) {
        ManifestLine l;
        if (ParseLine(text, &l) && l.get("ev") == "archived")
            out[l.get("name")] = l;
    }
    return out;
}

std::vector<std::string> Recordings(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().extension() == ".wmv")
            out.push_back(e.path().string());
    }
    return out;
}

TEST(WindowArchive, RecordedFilesAreStoredAndTheRowSaysNothingWaits) {
    const test::TestCluster cluster = test::TestCluster::FromEnvironment();
    if (cluster.dir.empty())
        GTEST_SKIP() << "no test cluster (tools/ceph-test-cluster.sh did not start one)";
    const std::string bucket = test::TestBucketName();
    std::string aws;
    ASSERT_TRUE(cluster.MakeBucket(bucket, true, &aws)) << aws;

    // Paths without blanks: awscli takes the object's scratch file on its command line.
    QTemporaryDir settingsDir(QDir::tempPath() + "/lx-window-archive-settings-XXXXXX");
    QTemporaryDir recordings(QDir::tempPath() + "/lx-window-archive-card-XXXXXX");
    const std::string folder = recordings.path().toStdString() + "/";
    ASSERT_NO_FATAL_FAILURE(UseSettings(
        settingsDir, recordings,
        QByteArray::fromStdString("VideoBitrate=262144\nMinutesPerFile=1\narchive=s3://" +
                                  bucket + "/site1\narchive-endpoint=" + cluster.endpoint +
                                  "\narchive-credentials=" + cluster.credentials +
                                  "\narchive-retain-days=1\n")));
    const double speed = test::SustainedClockSpeed(12);
    Clock clock(speed);
    WindowOptions options;
    options.driverMatch = "Test Signal";
    std::vector<QString> messages;
    UiHooks hooks;
    hooks.message = [&](const QString& t) { messages.push_back(t); };
    hooks.displayDepthBits = [] { return 32; };
    auto window = std::make_unique<CFramewardenDlg>(clock, options, hooks);
    ASSERT_TRUE(window->initialise());
    window->show();
    auto row = [&] { return window->label(kIdArchive)->text().toStdString(); };
    auto status = [&] { return window->label(kIdStatusLine)->text().toStdString(); };
    // The archive runs before anything is recorded: its row shows its own status text.
    LX_WAIT_UNTIL(row().rfind("archive ", 0) == 0, 10000) << row() << "; " << status();

    // The gateway is away while the files are recorded: the row says they wait and that the
    // archive fails, then, with the gateway back, that nothing waits.
    struct Gateway {
        const test::TestCluster& cluster;
        bool stopped = false;
        ~Gateway() {
            if (stopped)
                cluster.Script("gateway-start");
        }
    } gateway{cluster};
    ASSERT_EQ(cluster.Script("gateway-stop"), 0);
    gateway.stopped = true;
    window->onCommand(kIdStart);
    ASSERT_FALSE(window->button(kIdStart)->isEnabled()) << status();
    // Three files of a clock minute each closed, the fourth begun.
    const int perFileMs = int(60'000 / speed);
    LX_WAIT_UNTIL(window->statusPanel()->fileNumber() >= 3, 4 * perFileMs + 60'000)
        << "file " << window->statusPanel()->fileNumber();
    auto waiting = [&] {
        int n = 0;
        return std::sscanf(row().c_str(), "archive %d waiting (", &n) == 1 ? n : 0;
    };
    LX_WAIT_UNTIL(waiting() >= 3 && row().find("ARCHIVE FAILING") != std::string::npos, 30'000)
        << row();
    window->onCommand(kIdStop);
    LX_WAIT_UNTIL(status() == "Stopped", 30'000) << status();
    test::ExpectNoFramesLost(*window->recorder(), speed);
    ASSERT_EQ(cluster.Script("gateway-start"), 0);
    gateway.stopped = false;

    // Every file is archived as its manifest line says, and the row says nothing waits.
    const std::vector<std::string> files = Recordings(folder);
    ASSERT_GE(files.size(), 4u);
    LX_WAIT_UNTIL(ArchivedLines(folder).size() == files.size() && row() == "archive 0 waiting",
                  120'000)
        << ArchivedLines(folder).size() << " of " << files.size() << " archived; " << row();
    const std::map<std::string, ManifestLine> archived = ArchivedLines(folder);
    const std::string objectStart = "s3://" + bucket + "/site1/";
    for (const std::string& path : files) {
        const std::string name = fs::path(path).filename();
        SCOPED_TRACE(name);
        const ManifestLine& line = archived.at(name);
        const std::string object = line.get("object");
        ASSERT_EQ(object.rfind(objectStart, 0), 0u) << object;
        ASSERT_EQ(object.substr(object.size() - name.size()), name);
        const std::string key = object.substr(5 + bucket.size() + 1);
        const std::string sha = test::FileSha256(path);
        EXPECT_EQ(line.get("sha256"), sha);
        EXPECT_EQ(cluster.ObjectSha(bucket, key, folder + "object.read",
                                    line.get("version") == "-" ? "" : line.get("version")),
                  sha);
        std::string retention;
        EXPECT_EQ(cluster.Aws("s3api get-object-retention --bucket " + bucket + " --key " + key,
                              &retention),
                  0)
            << retention;
        EXPECT_NE(retention.find("GOVERNANCE"), std::string::npos) << retention;
    }
    EXPECT_TRUE(messages.empty()) << messages.front().toStdString();
    window.reset();
    qunsetenv("LUMARECTIX_SETTINGS_DIR");
}

}  // namespace
}  // namespace lx::ui

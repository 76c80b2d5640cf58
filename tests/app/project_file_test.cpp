/*
 * Checks how projects are created, written, read and found again on disk. Creation cleans the
 * typed name, makes the folder tree and then writes a five-line text file; resolving takes a file
 * or folder and decides which file, folder and name belong to the project. The tests lay out small
 * files in temporary folders, call the functions and compare results and exact error texts. Two
 * rules run through them: the first line must carry the BRENNIC_PROJECT mark, and a recorded root
 * counts only under conditions, with the file's own folder as the fallback.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>
#include <fstream>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include "app/project_file.h"
#include "support/test_support.h"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

QString q(const fs::path& p) { return QString::fromStdString(p.string()); }

// Requires a final newline and cuts it off before splitting, since it would otherwise add an empty
// last entry and a five-line file would count as six.
QStringList fileLines(const fs::path& p)
{
    QFile f(q(p));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << p;
    QString text = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(text.endsWith(QLatin1Char('\n')));
    text.chop(1);
    return text.split(QLatin1Char('\n'));
}

TEST(ProjectName, SanitisesTypedNames)
{
    // Forbidden characters become underscores, outer spaces go, and so do dots and spaces at the
    // end. The first row turns into \"Birch_Stand_..\" on the way and ends as \"Birch_Stand_\";
    // \"Stand 12 . \" loses its mixed tail of spaces and dot. A leading dot stays.
    const struct {
        const char* typed;
        const char* clean;
    } cases[] = {
        {"  Birch:Stand?..  ", "Birch_Stand_"},
        {"...", ""},
        {"   ", ""},
        {"", ""},
        {"a\\b/c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
        {"Stand 12 . ", "Stand 12"},
        {"Kuusikko_\xc3\xa4", "Kuusikko_\xc3\xa4"},
        {".hidden", ".hidden"},
    };
    // The table holds UTF-8 bytes, so both sides are decoded as such; the Kuusikko row would break
    // under Latin-1 on one side.
    for (const auto& c : cases)
        EXPECT_EQ(tarvikSanitizeProjectName(QString::fromUtf8(c.typed)), QString::fromUtf8(c.clean)) << c.typed;
}

TEST(ProjectCreate, EmptyNameTouchesNothing)
{
    TempDir dir;
    for (const char* name : {"...", "   ", ""}) {
        QString file, root, error;
        EXPECT_FALSE(tarvikCreateProject(q(dir.path()), QString::fromLatin1(name), file, root, error));
        EXPECT_EQ(error, "Enter a valid project name.");
    }
    // Checked once after the loop, which covers the three names together, since they share one
    // folder.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ProjectCreate, MakesTreeAndFiveLineFile)
{
    TempDir dir;
    QString file, root, error;
    // The spaces around the typed name must not reach the folder, the file name or the name line.
    ASSERT_TRUE(tarvikCreateProject(q(dir.path()), QStringLiteral(" Forest_2024 "), file, root, error)) << error.toStdString();
    const fs::path expectedRoot = dir.path() / "Forest_2024";
    EXPECT_EQ(root, q(expectedRoot));
    EXPECT_EQ(file, q(expectedRoot / "Forest_2024.tarvk"));

    // Pins the number of subfolders, because the loop below would also pass with a shortened list.
    EXPECT_EQ(tarvikProjectSubfolders().size(), 15);
    for (const QString& sub : tarvikProjectSubfolders())
        EXPECT_TRUE(fs::is_directory(expectedRoot / sub.toStdString())) << sub.toStdString();

    const QStringList lines = fileLines(expectedRoot / "Forest_2024.tarvk");
    // ASSERT, because the lines are read by index below and a shorter list would be read past its
    // end.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], "BRENNIC_PROJECT 1");
    EXPECT_EQ(lines[1], "name=Forest_2024");
    EXPECT_EQ(lines[2], QStringLiteral("root=") + QDir::cleanPath(q(fs::absolute(expectedRoot))));
    EXPECT_EQ(lines[3], "version=0.1.8.11");
    // The time of creation cannot be foreseen, so its form alone is checked: date, T and time to
    // the second, with no zone.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^created=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$"))
                    .match(lines[4])
                    .hasMatch())
        << lines[4].toStdString();
}

TEST(ProjectCreate, ReusesExistingFolderAndOverwritesFile)
{
    TempDir dir;
    const fs::path root = dir.path() / "Plots";
    test::write_text_file(root / "keep.txt", "field data");
    test::write_text_file(root / "Plots.tarvk", "old content\n");
    QString file, rootOut, error;
    // An existing folder is no error here and nothing is asked; the question put to the user
    // belongs to the welcome window.
    ASSERT_TRUE(tarvikCreateProject(q(dir.path()), QStringLiteral("Plots"), file, rootOut, error));
    EXPECT_EQ(test::read_text_file(root / "keep.txt"), "field data");
    EXPECT_EQ(fileLines(root / "Plots.tarvk").at(0), "BRENNIC_PROJECT 1");
}

TEST(ProjectCreate, ReportsTheFolderThatCannotBeMade)
{
    TempDir dir;
    // A plain file where the root or a subfolder must go blocks it.
    test::write_text_file(dir.path() / "Blocked", "x");
    QString file, root, error;
    EXPECT_FALSE(tarvikCreateProject(q(dir.path()), QStringLiteral("Blocked"), file, root, error));
    EXPECT_EQ(error, QStringLiteral("Unable to create project folder: ") + q(dir.path() / "Blocked"));

    // The folder P comes into being with this file, so the root is fine and the creation gets as
    // far as the Catalog subfolder.
    test::write_text_file(dir.path() / "P" / "Catalog", "x");
    EXPECT_FALSE(tarvikCreateProject(q(dir.path()), QStringLiteral("P"), file, root, error));
    EXPECT_EQ(error, "Unable to create project subfolder: Catalog");
    // Subfolders made before the failure stay; there is no rollback.
    EXPECT_TRUE(fs::is_directory(dir.path() / "P" / "TarvikFlow" / "Workflows"));
    // The project file is written after the tree, so a half-made tree holds none and does not pass
    // for a project.
    EXPECT_FALSE(fs::exists(dir.path() / "P" / "P.tarvk"));
}

TEST(ProjectWrite, FailureKeepsOldFileAndSaysWhich)
{
    TempDir dir;
    QString error;
    const QString inMissingFolder = q(dir.path() / "missing" / "x.tarvk");
    EXPECT_FALSE(tarvikWriteProjectFile(inMissingFolder, QStringLiteral("x"), q(dir.path()), error));
    EXPECT_EQ(error, QStringLiteral("Unable to create Tarvik project file: ") + inMissingFolder);
    // The writer does not make missing parent folders; that is the work of tarvikCreateProject.
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(ProjectWrite, RootIsAbsoluteAndCleaned)
{
    TempDir dir;
    fs::create_directories(dir.path() / "a" / "b");
    QString error;
    const fs::path file = dir.path() / "a" / "x.tarvk";
    // The double slash, the \".\" step, the detour through \"..\" and the final slash must all go,
    // which leaves a/b below the temporary folder.
    ASSERT_TRUE(tarvikWriteProjectFile(q(file), QStringLiteral("x"),
                                       q(dir.path()) + QStringLiteral("//a/./b/../b/"), error));
    EXPECT_EQ(fileLines(file).at(2), QStringLiteral("root=") + q(dir.path() / "a" / "b"));
}

TEST(ProjectKey, ReadsFirstMatchingLineFromFirstColumn)
{
    TempDir dir;
    const fs::path file = dir.path() / "k.tarvk";
    // The indented root line and namex do not match, since the key must start in the first column
    // and be followed directly by the equals sign. The first name line wins over the second, and
    // its spaces and carriage return are trimmed to give \"First\".
    test::write_text_file(file, "BRENNIC_PROJECT 1\r\n rootx=no\n root=indented\nnamex=no\nname=  First  \r\n"
                                "name=Second\nroot=\n");
    EXPECT_EQ(tarvikReadProjectKey(q(file), QStringLiteral("name")), "First");
    EXPECT_EQ(tarvikReadProjectKey(q(file), QStringLiteral("root")), "");
    // A missing key, a missing file and a key without a value all read as empty text, so a caller
    // cannot tell them apart by the result.
    EXPECT_EQ(tarvikReadProjectKey(q(file), QStringLiteral("version")), "");
    EXPECT_EQ(tarvikReadProjectKey(q(dir.path() / "none.tarvk"), QStringLiteral("name")), "");
}

// Gathers the output arguments of tarvikResolveProjectFile, so a test can look at them by name;
// error is of interest when ok is false.
struct Resolved {
    bool ok = false;
    QString file, folder, name, error;
};

// Starts from a new Resolved, so nothing from an earlier call can show up in the result.
Resolved resolve(const fs::path& input)
{
    Resolved r;
    r.ok = tarvikResolveProjectFile(q(input), r.file, r.folder, r.name, r.error);
    return r;
}

TEST(ProjectResolve, FolderPicksFirstProjectFileByName)
{
    TempDir dir;
    test::write_text_file(dir.path() / "b.tarvk", "BRENNIC_PROJECT 1\nname=B\n");
    test::write_text_file(dir.path() / "a.tarvk", "BRENNIC_PROJECT 1\nname=A\n");
    // This name would sort before a.tarvk but is passed over as a hidden file. Since b was written
    // before a, the order of creation is not what decides either.
    test::write_text_file(dir.path() / ".0.tarvk", "BRENNIC_PROJECT 1\nname=Hidden\n");
    const Resolved r = resolve(dir.path());
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.file, q(dir.path() / "a.tarvk"));
    EXPECT_EQ(r.folder, q(dir.path()));
    EXPECT_EQ(r.name, "A");

    TempDir upper;
    // Covers three things at once: an upper-case suffix is found in a folder, another number after
    // the mark is accepted, and without a name line the file name supplies \"X\".
    test::write_text_file(upper.path() / "X.TARVK", "BRENNIC_PROJECT 7\n");
    const Resolved u = resolve(upper.path());
    ASSERT_TRUE(u.ok) << u.error.toStdString();
    EXPECT_EQ(u.name, "X");
    EXPECT_TRUE(resolve(upper.path() / "X.TARVK").ok);
}

TEST(ProjectResolve, RejectsWhatIsNotAProject)
{
    TempDir dir;
    // Carries the right mark, so it must be the suffix that gets it refused.
    test::write_text_file(dir.path() / "notes.txt", "BRENNIC_PROJECT 1\n");
    // The mark is expected in the very first line; finding it in the second is not enough.
    test::write_text_file(dir.path() / "blank.tarvk", "\nBRENNIC_PROJECT 1\nname=x\n");
    test::write_text_file(dir.path() / "lower.tarvk", "brennic_project 1\n");
    fs::create_directories(dir.path() / "empty");
    // A folder whose name ends like a project file is still treated as a folder, and gets the
    // error of an empty one.
    fs::create_directories(dir.path() / "dir.tarvk");
    const struct {
        fs::path input;
        const char* error;
    } cases[] = {
        {dir.path() / "notes.txt", "Select a Tarvik .tarvk project file or its project folder."},
        {dir.path() / "missing.tarvk", "Select a Tarvik .tarvk project file or its project folder."},
        {fs::path(), "Select a Tarvik .tarvk project file or its project folder."},
        {dir.path() / "blank.tarvk", "This is not a valid Tarvik project."},
        {dir.path() / "lower.tarvk", "This is not a valid Tarvik project."},
        {dir.path() / "empty", "The selected folder does not contain a .tarvk project file."},
        {dir.path() / "dir.tarvk", "The selected folder does not contain a .tarvk project file."},
    };
    for (const auto& c : cases) {
        const Resolved r = resolve(c.input);
        EXPECT_FALSE(r.ok) << c.input;
        EXPECT_EQ(r.error, QString::fromLatin1(c.error)) << c.input;
    }
}

TEST(ProjectResolve, MissingKeysFallBackToTheFile)
{
    TempDir dir;
    // Spaces around the mark are tolerated. Without a name line the name is the file name less its
    // last suffix, so \"Stand.B.tarvk\" gives \"Stand.B\".
    test::write_text_file(dir.path() / "Stand.B.tarvk", "  BRENNIC_PROJECT 1  \nversion=0.1.8.11\n");
    const Resolved r = resolve(dir.path() / "Stand.B.tarvk");
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.name, "Stand.B");
    EXPECT_EQ(r.folder, q(dir.path()));
}

TEST(ProjectResolve, MovedOrCopiedProjectOpensFromItsNewPlace)
{
    TempDir dir;
    QString file, root, error;
    ASSERT_TRUE(tarvikCreateProject(q(dir.path()), QStringLiteral("Stand"), file, root, error));

    // A copy beside the original: without a state file the recorded (live)
    // workspace wins, with one the copy's own folder does.
    const fs::path copy = dir.path() / "copy";
    fs::create_directories(copy);
    fs::copy_file(file.toStdString(), copy / "Stand.tarvk");
    // The recorded root still exists and holds a Stand.tarvk of its own, so it is preferred to the
    // folder of the copy.
    Resolved r = resolve(copy / "Stand.tarvk");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.folder, root);
    // A state file beside the copy marks that folder as a workspace in its own right, which
    // outweighs the recorded root.
    test::write_text_file(copy / "project_state.ini", "[project]\n");
    r = resolve(copy);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.folder, q(copy));
    EXPECT_EQ(r.name, "Stand");

    // The recorded root is gone: the file's folder is the project.
    const fs::path moved = dir.path() / "moved";
    fs::create_directories(moved);
    fs::copy_file(file.toStdString(), moved / "Stand.tarvk");
    // The copy has to be taken first, because this removes the file it comes from.
    fs::remove_all(root.toStdString());
    r = resolve(moved / "Stand.tarvk");
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.folder, q(moved));
    EXPECT_EQ(r.file, q(moved / "Stand.tarvk"));
}

TEST(ProjectResolve, RelativeRootIsTakenFromTheCurrentFolder)
{
    TempDir dir;
    fs::create_directories(dir.path() / "work");
    fs::create_directories(dir.path() / "files");
    // The workspace holds the project; the file kept apart names it relatively.
    test::write_text_file(dir.path() / "work" / "p.tarvk", "BRENNIC_PROJECT 1\n");
    // Read from the current folder this leads to work. Read from the file's own folder it would
    // lead to files/work, which does not exist, so the two readings give different results.
    test::write_text_file(dir.path() / "files" / "p.tarvk", "BRENNIC_PROJECT 1\nroot=work/../work\n");
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const Resolved r = resolve(dir.path() / "files" / "p.tarvk");
    // The current folder belongs to the whole process, so it is put back before the ASSERT, which
    // could leave the test early.
    fs::current_path(before);
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.folder, q(dir.path() / "work"));
}

// A project file decides where the program writes its folders and logs: a
// recorded root is taken only when it holds that project, so a file naming a
// system folder opens its own folder, and what is no project file opens
// nothing. A temporary folder stands in for the system folder.
TEST(ProjectResolve, ARecordedRootIsTakenOnlyWhenItHoldsThatProject)
{
    TempDir dir;
    const fs::path system = dir.path() / "etc";
    fs::create_directories(system);
    test::write_text_file(system / "passwd", "root:x:0:0:root:/root:/bin/bash\n");
    // Has the suffix of a project file but not the mark in its first line.
    test::write_text_file(system / "shadow.tarvk", "root:*:19000:0:99999:7:::\n");
    const fs::path elsewhere = dir.path() / "downloads";
    fs::create_directories(elsewhere);
    // A project of that name elsewhere does not make the system folder one.
    test::write_text_file(dir.path() / "evil.tarvk", "BRENNIC_PROJECT 1\n");
    const std::string root = "root=" + system.string() + "\n";
    // The four files are valid projects that record the system folder as their root. The climbing
    // one is the subtle case: joined to that folder, ../evil leads to the real evil.tarvk one
    // level up, so the name itself has to be turned down.
    const struct {
        const char* file;
        std::string text;
    } foreign[] = {
        {"plain.tarvk", "BRENNIC_PROJECT 1\n" + root},
        {"named.tarvk", "BRENNIC_PROJECT 1\nname=passwd\n" + root},
        {"climbing.tarvk", "BRENNIC_PROJECT 1\nname=../evil\n" + root},
        {"dotted.tarvk", "BRENNIC_PROJECT 1\nname=..\n" + root},
    };
    // The lambda runs at once and keeps a list of what the folder holds. It is sorted because
    // directory iteration has no set order.
    const auto before = [&] {
        std::vector<fs::path> entries;
        for (const auto& entry : fs::recursive_directory_iterator(system))
            entries.push_back(entry.path());
        std::sort(entries.begin(), entries.end());
        return entries;
    }();
    for (const auto& c : foreign) {
        test::write_text_file(elsewhere / c.file, c.text);
        const Resolved r = resolve(elsewhere / c.file);
        // A refused root does not make the file invalid; it still opens, but from the folder it
        // lies in.
        ASSERT_TRUE(r.ok) << c.file << ": " << r.error.toStdString();
        EXPECT_EQ(r.folder, q(elsewhere)) << c.file;
    }
    EXPECT_FALSE(tarvikFolderHoldsProject(q(system), QStringLiteral("../evil")));
    EXPECT_FALSE(tarvikFolderHoldsProject(q(system), QStringLiteral("shadow"))); // no magic in it
    // The same project is accepted when asked for by its plain name in the folder that really
    // holds it.
    EXPECT_TRUE(tarvikFolderHoldsProject(q(dir.path()), QStringLiteral("evil")));

    // What is no project file is refused, whatever it is called.
    for (const fs::path& input : {system / "passwd", system / "shadow.tarvk", system / ".." / "etc" / "passwd"}) {
        const Resolved r = resolve(input);
        EXPECT_FALSE(r.ok) << input;
    }
    EXPECT_FALSE(tarvikIsProjectFile(q(system / "passwd")));
    // A folder is not a project file, even though resolving accepts folders.
    EXPECT_FALSE(tarvikIsProjectFile(q(system)));
    EXPECT_TRUE(tarvikIsProjectFile(q(dir.path() / "evil.tarvk")));

    // Resolving writes nothing anywhere.
    std::vector<fs::path> after;
    for (const auto& entry : fs::recursive_directory_iterator(system))
        after.push_back(entry.path());
    std::sort(after.begin(), after.end());
    // The lists hold paths, so this shows entries added or removed, not changed contents.
    EXPECT_EQ(after, before);
}

} // namespace
} // namespace tarvik

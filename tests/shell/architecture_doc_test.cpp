// docs/ARCHITECTURE.md names the code by its names in backticks: this test
// holds every such name to the tree, so that a change that renames or
// removes a function, variable, type or file mends the note in the same
// commit.
//
// What counts as a code name:
// - a path into the tree (its first folder is one of the tree's:
//   "engine/results.cpp", "shell/config.*", "engine/pos_request",
//   "tests/<folder>/" up to its placeholder), or a file name with a source
//   extension ("test_support.h"), found wherever it lies in the tree;
// - inside any other span, every word with an underscore or a capital after
//   a small letter ("Eft_Disconnected", "t_OpiT3D", "TrnRes", "SEND_ACKED"),
//   and the word before "(" at the span's start ("Reset_All()"). A word that
//   ends in "_" or stands beside "*" is a prefix or a suffix ("Legacy_",
//   "Plat_*", "*_Reset"). Such a word exists when the sources (comments left
//   out) spell it as a word, in code or in a literal, so the XML names, unit
//   settings and environment names the program writes or reads pass as
//   long as it does.
// What does not count: the keys of zanther.cfg (docs/settings.md is held to
// Settings_Table by its own test), texts in quotes (log lines), single words
// ("Close", "Held"), paths outside the tree ("/proc/self/exe", the program's
// own "Log/") and file names of the running program ("zanther.cfg" beside
// it, "DKP.TXT").
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell/config.h"

namespace {

namespace fs = std::filesystem;

const std::string Source_Dir = ZANTHER_SOURCE_DIR;

// The tree's own folders: a path that begins with one of them names a file
// of the tree.
const char* const Tree_Folders[] = {"shell",    "channels", "link",  "opi",  "engine", "legacy",
                                    "platform", "service",  "tests", "tools", "docs",  ".ci"};

// Names the note uses that the tree spells otherwise or leaves out on
// purpose: the legacy library's target (CMake composes it,
// zanther_core${suffix}) and a unit setting the note says the unit does not
// carry.
const char* const Known_Elsewhere[] = {"zanther_core_legacy", "PrivateDevices"};

const char* const Source_Extensions[] = {".cpp", ".h", ".py", ".sh", ".md"};

bool Is_Word_Char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool Ends_With(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

bool Has_Source_Extension(const std::string& name) {
    for (const char* ext : Source_Extensions)
        if (Ends_With(name, ext)) return true;
    return false;
}

std::string File_Text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// C++ text without its comments; literals stay, as the program's own texts
// (XML names, unit settings) are spelt there, unless they are dropped too
// (this test's own names of nothing).
std::string Without_Comments(const std::string& s, bool drop_literals = false) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '"' || c == '\'') {
            size_t j = i + 1;
            while (j < s.size() && s[j] != c && s[j] != '\n') j += s[j] == '\\' ? 2 : 1;
            j = std::min(j + 1, s.size());
            if (!drop_literals) out.append(s, i, j - i);
            i = j;
        } else if (s.compare(i, 2, "//") == 0) {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (s.compare(i, 2, "/*") == 0) {
            size_t end = s.find("*/", i + 2);
            i = end == std::string::npos ? s.size() : end + 2;
            out += ' ';
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// A compiler option that defines a macro ("-DZANTHER_FUZZ=ON"): the word
// at i is "D" and the macro's name.
bool Is_Define_Option(const std::string& text, size_t i, const std::string& word) {
    const bool option = i >= 1 && text[i - 1] == '-' && (i == 1 || text[i - 2] == ' ');
    return option && word.size() > 1 && word[0] == 'D' &&
           (word[1] == '_' || std::isupper(static_cast<unsigned char>(word[1])));
}

// Every word of the text (and the macro of a "-D" option).
void Add_Words(const std::string& text, std::set<std::string>& words) {
    size_t i = 0;
    while (i < text.size()) {
        if (!Is_Word_Char(text[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && Is_Word_Char(text[j])) ++j;
        const std::string word = text.substr(i, j - i);
        words.insert(word);
        if (Is_Define_Option(text, i, word)) words.insert(word.substr(1));
        i = j;
    }
}

struct Tree {
    std::set<std::string> words;
    std::set<std::string> file_names;  // the last part of every file's path
    std::vector<std::string> paths;    // relative to the source folder
};

Tree Read_Tree() {
    Tree tree;
    const std::string self = fs::path(__FILE__).filename().string();
    Add_Words(File_Text(Source_Dir + "/CMakeLists.txt"), tree.words);
    for (const char* folder : Tree_Folders) {
        const fs::path top = Source_Dir + "/" + folder;
        if (!fs::is_directory(top)) continue;
        tree.paths.push_back(std::string(folder) + "/");
        for (const auto& entry : fs::recursive_directory_iterator(top)) {
            const std::string rel = fs::relative(entry.path(), Source_Dir).generic_string();
            tree.paths.push_back(entry.is_directory() ? rel + "/" : rel);
            if (!entry.is_regular_file()) continue;
            const std::string name = entry.path().filename().string();
            tree.file_names.insert(name);
            // The note's words are not the tree's: neither the documents nor
            // this test's literals count as where a name lives.
            if (!Has_Source_Extension(name) || Ends_With(name, ".md")) continue;
            const std::string text = File_Text(entry.path());
            const bool cpp = Ends_With(name, ".cpp") || Ends_With(name, ".h");
            Add_Words(cpp ? Without_Comments(text, name == self) : text, tree.words);
        }
    }
    return tree;
}

// A word that is a code name: an underscore, or a capital after a small
// letter.
bool Is_Code_Name(const std::string& w) {
    if (w.empty() || std::isdigit(static_cast<unsigned char>(w[0]))) return false;
    if (w.find('_') != std::string::npos) return true;
    for (size_t i = 1; i < w.size(); ++i)
        if (std::islower(static_cast<unsigned char>(w[i - 1])) && std::isupper(static_cast<unsigned char>(w[i])))
            return true;
    return false;
}

bool Is_Setting_Key(const std::string& w) {
    for (size_t i = 0; i < Settings_Table_Size; ++i)
        if (w == Settings_Table[i].key) return true;
    return false;
}

bool Word_Exists(const Tree& tree, const std::string& w, bool prefix, bool suffix) {
    if (!prefix && !suffix) return tree.words.count(w) != 0;
    for (const std::string& t : tree.words) {
        if (t == w) continue;
        if (prefix && t.compare(0, w.size(), w) == 0) return true;
        if (suffix && Ends_With(t, w)) return true;
    }
    return false;
}

// A path into the tree: as written, with ".*" any extension, and without
// one the stem of some file.
bool Path_Exists(const Tree& tree, std::string path) {
    const size_t placeholder = path.find('<');
    if (placeholder != std::string::npos) path.erase(placeholder);
    bool any_extension = Ends_With(path, ".*");
    if (any_extension) path.erase(path.size() - 1);
    const bool stem = !any_extension && path.back() != '/' && fs::path(path).extension().empty();
    for (const std::string& p : tree.paths) {
        if (p == path) return true;
        if ((any_extension || placeholder != std::string::npos) && p.compare(0, path.size(), path) == 0) return true;
        if (stem && p.compare(0, path.size() + 1, path + ".") == 0) return true;
    }
    return false;
}

bool Is_Tree_Path(const std::string& span) {
    if (span.find('/') == std::string::npos || span[0] == '/') return false;
    for (char c : span)
        if (std::isspace(static_cast<unsigned char>(c))) return false;
    const std::string first = span.substr(0, span.find('/'));
    for (const char* folder : Tree_Folders)
        if (first == folder) return true;
    return false;
}

// A file name; "*.cpp" is a pattern, no name.
bool Is_File_Name(const std::string& span) {
    if (span.find_first_of("/*") != std::string::npos) return false;
    for (char c : span)
        if (std::isspace(static_cast<unsigned char>(c))) return false;
    return Has_Source_Extension(span);
}

struct Span {
    std::string text;
    int line;
};

// Every span in backticks, with the line it begins on.
std::vector<Span> Read_Spans(const std::string& doc) {
    std::vector<Span> spans;
    int line = 1;
    for (size_t i = 0; i < doc.size(); ++i) {
        if (doc[i] == '\n') ++line;
        if (doc[i] != '`') continue;
        const size_t end = doc.find('`', i + 1);
        if (end == std::string::npos) break;
        spans.push_back(Span{doc.substr(i + 1, end - i - 1), line});
        for (size_t k = i + 1; k < end; ++k)
            if (doc[k] == '\n') ++line;
        i = end;
    }
    return spans;
}

// The names of a span that are not in the tree.
std::vector<std::string> Missing_Names(const Tree& tree, const std::string& span) {
    std::vector<std::string> missing;
    if (span.empty() || span[0] == '/') return missing;
    if (Is_Tree_Path(span)) {
        if (!Path_Exists(tree, span)) missing.push_back(span);
        return missing;
    }
    if (Is_File_Name(span)) {
        if (tree.file_names.count(span) == 0) missing.push_back(span);
        return missing;
    }
    size_t i = 0;
    while (i < span.size()) {
        if (!Is_Word_Char(span[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < span.size() && Is_Word_Char(span[j])) ++j;
        std::string word = span.substr(i, j - i);
        if (Is_Define_Option(span, i, word)) word.erase(0, 1);
        const bool called = i == 0 && j < span.size() && span[j] == '(' && span.back() == ')';
        const bool prefix = (j < span.size() && span[j] == '*') || word.back() == '_';
        const bool suffix = i > 0 && span[i - 1] == '*';
        i = j;
        if (!called && !Is_Code_Name(word)) continue;
        if (Is_Setting_Key(word)) continue;
        bool known = false;
        for (const char* name : Known_Elsewhere) known = known || word == name;
        if (known || Word_Exists(tree, word, prefix, suffix)) continue;
        missing.push_back(word);
    }
    return missing;
}

TEST(Architecture_Doc, EveryCodeNameIsInTheTree) {
    const std::string doc = File_Text(Source_Dir + "/docs/ARCHITECTURE.md");
    ASSERT_FALSE(doc.empty()) << "docs/ARCHITECTURE.md not read from " << Source_Dir;
    const Tree tree = Read_Tree();
    ASSERT_TRUE(tree.words.count("Main_Loop_Step") != 0) << "the sources not read from " << Source_Dir;
    for (const Span& span : Read_Spans(doc)) {
        for (const std::string& name : Missing_Names(tree, span.text))
            ADD_FAILURE() << "docs/ARCHITECTURE.md line " << span.line << ": `" << name
                          << "` names nothing in the tree (in `" << span.text << "`)";
    }
}

// The rule itself, on names the tree has and has not.
TEST(Architecture_Doc, TellsNamesThatAreGone) {
    const Tree tree = Read_Tree();
    struct Row {
        const char* span;
        bool missing;
    };
    const Row rows[] = {
        {"Eft_Disconnected", false},
        {"Eft_Disconected", true},
        {"Reset_All()", false},
        {"Pos_Request_Here_Now()", true},
        {"TrnRes", false},
        {"TrnResult", true},
        {"Waiting_Request.connection_lost", false},
        {"Waiting_Request.connection_gone", true},
        {"Legacy_", false},
        {"Plat_*", false},
        {"*_Reset", false},
        {"Nope_*", true},
        {"engine/results.cpp", false},
        {"engine/result.cpp", true},
        {"engine/pos_request", false},
        {"engine/pos_requests", true},
        {"engine/terminal_trn.*", false},
        {"engine/terminal_trns.*", true},
        {"tests/<folder>/", false},
        {"test_support.h", false},
        {"tests_support.h", true},
        {"abort_reversal", false},   // a key of zanther.cfg
        {"Close", false},            // a single word
        {"Log/", false},             // the program's own folder
        {"/proc/self/exe", false},   // outside the tree
        {"zanther.cfg", false},      // beside the program
        {"-DZANTHER_SANITIZE=ON", false},
        {"-DZANTHER_SANITISE=ON", true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(!Missing_Names(tree, row.span).empty(), row.missing) << row.span;
    }
}

}  // namespace

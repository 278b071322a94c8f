/*
 * Pins down a record object that holds either named fields or a list of items. Tests build one
 * from a value, JSON text or a file, change it by name, index or path, and mostly compare its JSON
 * text. That text leaves out nulls and underscore fields, so checks on those go through attr(),
 * size() or keys() instead. Nested records are shared handles, which makes the difference between
 * sharing and deep copying visible. File tests each get a directory of their own, cleared before
 * and after use.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "toolkit/data_object.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/json.hpp"
#include "toolkit/print.hpp"

namespace qzbp {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep parallel runs and neighbouring tests apart.
        // Removing the directory first clears leftovers of an aborted run that had the same id.
        dir_ = fs::temp_directory_path() / ("qzbp_data_object_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& name, const std::string& content) {
        const auto p = dir_ / name;
        // The temporary stream is destroyed at the end of this statement, so the content is
        // flushed before the path is handed out. Binary mode keeps the newlines as given.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_;
};

TEST(DataObject, EmptySourcesGiveAnEmptyRecordThatTurnsIntoAList) {
    // An empty list also yields a record, because list mode depends on having items. The first
    // append() then switches the object over.
    for (const Value& source : {Value(), Value(List{}), Value(Map{}), Value(""), Value(DataObject())}) {
        DataObject obj(source);
        EXPECT_FALSE(obj);
        EXPECT_EQ(obj.tojson(), "{}");
        obj.append(1);
        EXPECT_TRUE(obj.is_list_mode());
        EXPECT_EQ(obj.tojson(), "[1]");
    }
    // A number is neither fields nor items nor text to load, so it is refused.
    EXPECT_THROW(DataObject(Value(3)), TypeError);
}

TEST(DataObject, PrivateFieldsAndNullsAreNotSerialised) {
    // Both rules hold at each depth shown: _x and y vanish inside a, and dropping the null from z
    // moves 2 from index 2 to index 1 in the text.
    DataObject obj(R"({"a": {"_x": 1, "y": null, "z": [1, null, 2]}, "_top": 5})");
    EXPECT_EQ(obj.tojson(), R"({"a": {"z": [1, 2]}})");
    // Private fields stay reachable by name but are not counted or iterated.
    EXPECT_EQ(obj["_top"].as_int(), 5);
    EXPECT_EQ(obj.size(), 1u);
    EXPECT_EQ(obj.keys(), std::vector<std::string>{"a"});
    EXPECT_EQ(obj.get_object("a")->attr("_x").as_int(), 1);
    // Nulls count for length but are dropped from plain data.
    obj.set("n", nullptr);
    // The two are a and n; _top is still left out of the count.
    EXPECT_EQ(obj.size(), 2u);
    EXPECT_FALSE(obj.todict().contains("n"));
}

TEST(DataObject, BytesAndOpaqueValuesAsText) {
    DataObject obj;
    // Bytes are written as two hex digits each, so 01 ab becomes "01ab". An opaque value is
    // written as the text stored beside its handle.
    obj.set("raw", Bytes{0x01, 0xab});
    obj.set("handle", Opaque{std::make_shared<int>(7), "<conn>"});
    EXPECT_EQ(obj.tojson(), R"({"raw": "01ab", "handle": "<conn>"})");
    // copy() converts values the way the JSON text does, so the copied fields are strings and no
    // longer bytes or a handle.
    const DataObject copy = obj.copy();
    EXPECT_EQ(copy.attr("raw").as_str(), "01ab");
    EXPECT_EQ(copy.attr("handle").as_str(), "<conn>");
    // The original keeps its values unconverted.
    EXPECT_TRUE(obj.attr("raw").is_bytes());
}

TEST(DataObject, FieldAccess) {
    DataObject obj;
    // A missing name has three outcomes: attr() gives null, get() gives the default, and the
    // subscript or a typed getter without a default throws.
    EXPECT_TRUE(obj.attr("missing").is_null());
    EXPECT_EQ(obj.get("missing", 7).as_int(), 7);
    EXPECT_THROW(obj["missing"], KeyError);
    EXPECT_THROW(obj.get_int("missing"), KeyError);
    EXPECT_EQ(obj.get_int("missing", 3), 3);
    obj.set("port", 8889);
    obj.set("name", "dev");
    obj.set("ok", true);
    obj.set("ratio", 2);
    EXPECT_EQ(obj.get_int("port"), 8889);
    EXPECT_EQ(obj.get_str("name"), "dev");
    EXPECT_TRUE(obj.get_bool("ok"));
    // An integer can be read as a double, while the text field below is refused as an integer.
    EXPECT_EQ(obj.get_double("ratio"), 2.0);
    EXPECT_THROW(obj.get_int("name"), TypeError);
    // The subscript gives a reference to the stored value. Since it throws for a missing name, it
    // changes existing fields but cannot add one.
    obj["port"] = 1;
    EXPECT_EQ(obj.get_int("port"), 1);
    EXPECT_EQ(obj.pop("port").as_int(), 1);
    EXPECT_THROW(obj.pop("port"), KeyError);
    obj.set_item_by_key(Value("k"), 2);
    EXPECT_EQ(obj.get_int("k"), 2);
    // 1.5 is no field name, and it is not rounded to an index either.
    EXPECT_THROW(obj.set_item_by_key(Value(1.5), 2), TypeError);
}

TEST(DataObject, FieldOrder) {
    DataObject obj;
    obj.set("b", 1);
    obj.set("a", 2);
    EXPECT_EQ(obj.tojson(), R"({"b": 1, "a": 2})");
    EXPECT_EQ(obj.tojson(std::nullopt, true), R"({"a": 2, "b": 1})");
    // Overwriting keeps the field's place, so b stays first. Removing b and setting it again, as
    // done below, moves it to the end.
    obj.set("b", 3);
    EXPECT_EQ(obj.tojson(), R"({"b": 3, "a": 2})");
    obj.pop("b");
    obj.set("b", 4);
    EXPECT_EQ(obj.tojson(), R"({"a": 2, "b": 4})");
    EXPECT_EQ(obj.str(), "{\n    \"a\": 2,\n    \"b\": 4\n}");
}

TEST(DataObject, AllowedNames) {
    // The list of names restricts set() and loading; an empty starting value keeps the
    // construction itself from being checked.
    DataObject obj(Value(), DataObject::Names{"a", "b"});
    obj.set("a", 1);
    try {
        obj.set("c", 1);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "c not in ['a', 'b']");
    }
    EXPECT_FALSE(obj.has("c"));
    // Item assignment skips the check.
    obj.set_item("c", 2);
    EXPECT_EQ(obj.get_int("c"), 2);
    // Loading stops at the first name outside the list; earlier names stay.
    DataObject loaded(Value(), DataObject::Names{"a", "b"});
    // Fields are taken in text order: b is stored, x throws, and a is never reached although it is
    // allowed.
    EXPECT_THROW(loaded.fromjson(R"({"b": 1, "x": 2, "a": 3})"), Error);
    EXPECT_EQ(loaded.tojson(), R"({"b": 1})");
}

TEST(DataObject, ListMode) {
    DataObject obj(Value(List{1, Map{{"k", 1}}, List{2}}));
    ASSERT_TRUE(obj.is_list_mode());
    EXPECT_EQ(obj.size(), 3u);
    EXPECT_TRUE(obj[1].is_object());  // plain maps become records
    EXPECT_TRUE(obj[2].is_list());
    // Negative indexes count from the end, so with three items -3 is the first.
    EXPECT_EQ(obj[-3].as_int(), 1);
    EXPECT_THROW(obj[3], IndexError);
    EXPECT_THROW(obj["k"], TypeError);
    obj.set_item(0, 5);
    EXPECT_EQ(obj[0].as_int(), 5);
    EXPECT_THROW(obj.set_item(9, 5), IndexError);
    // Loading a list into an object that already has items is refused; it neither replaces nor
    // appends.
    EXPECT_THROW(obj.fromlist(Value(List{1})), Error);
    // Fields set in list mode stay but are not serialised.
    obj.set("f", 1);
    EXPECT_EQ(obj.tojson(), R"([5, {"k": 1}, [2]])");

    // The sum is a new object and obj keeps its three items, which is why adding obj to the
    // four-item sum gives 7.
    DataObject sum = obj + Value(List{6});
    EXPECT_EQ(sum.tojson(), R"([5, {"k": 1}, [2], 6])");
    EXPECT_EQ((sum + obj).size(), 7u);
    EXPECT_THROW(obj + Value(1), TypeError);
    // The left side is an empty record, and + does not turn it into a list the way append() does.
    EXPECT_THROW(DataObject() + Value(List{1}), Error);

    // Keeps a handle to the very record stored in the list. An equal record built anew would not
    // match in remove().
    const auto record = obj[1];
    obj.remove(record);  // records compare by identity
    obj.remove(Value(5));
    EXPECT_EQ(obj.tojson(), "[[2]]");
    EXPECT_THROW(obj.remove(Value(5)), ValueError);
    EXPECT_THROW(DataObject().remove(Value(1)), Error);
    EXPECT_EQ(obj.pop().as_list().size(), 1u);
    EXPECT_FALSE(obj.is_list_mode());  // an empty item list is a record
    // The field set while items existed shows up again once the last item is gone.
    EXPECT_EQ(obj.tojson(), R"({"f": 1})");
}

TEST(DataObject, BuildingFromARecordSharesNestedRecords) {
    DataObject src(R"({"inner": {"v": 1}, "list": [1]})");
    // make_shared copies src first, and neither that copy nor the build from it clones nested
    // records. Setting v through dst therefore changes src too.
    DataObject dst(Value(std::make_shared<DataObject>(src)));
    EXPECT_EQ(dst.attr("inner").as_object(), src.attr("inner").as_object());
    dst.get_object("inner")->set("v", 2);
    EXPECT_EQ(src.get_object("inner")->get_int("v"), 2);
    // copy() is deep.
    DataObject deep = src.copy();
    deep.get_object("inner")->set("v", 3);
    EXPECT_EQ(src.get_object("inner")->get_int("v"), 2);
}

TEST(DataObject, IterationAndItems) {
    DataObject rec(R"({"a": 1, "_p": 2, "b": null})");
    const auto it = rec.iter();
    // _p is skipped, but b is counted although its value is null; the text form further down drops
    // it.
    ASSERT_EQ(it.size(), 2u);
    EXPECT_EQ(it[0].as_str(), "a");
    EXPECT_EQ(rec.items().size(), 2u);
    DataObject list(R"([3, 4])");
    // In list mode iter() yields the items themselves, not names.
    EXPECT_EQ(list.iter()[1].as_int(), 4);
    EXPECT_EQ(to_text(rec), "{\n    \"a\": 1\n}");
    // Nothing is asserted here: the line has to compile and must not throw.
    print_info("record", rec, rec.attr("a"));  // records and values have a text form for printing
}

TEST(DataObject, FromJsonFailuresLoadNothing) {
    DataObject obj;
    obj.set("keep", 1);
    // The error comes after a valid "a", and that field must not be stored, so the whole text is
    // parsed before anything is loaded.
    EXPECT_THROW(obj.fromjson(R"({"a": 1, "b": })"), ValueError);
    EXPECT_THROW(obj.fromjson("\xEF\xBB\xBF{}"), ValueError);
    // A bare number or string is valid JSON but offers neither fields nor items.
    EXPECT_THROW(obj.fromjson("12"), ValueError);
    EXPECT_THROW(obj.fromjson("\"text\""), ValueError);
    EXPECT_EQ(obj.tojson(), R"({"keep": 1})");
}

// Each call builds a fresh tree, so changes made by setpath() in one test cannot reach another.
// The name mac occurs at several depths, once under a private field, to make the search order
// matter.
Value devices() {
    return Value(std::make_shared<DataObject>(R"({"devices": [
        {"device": {"mac": "m0", "size": 0}, "config": {"xsize": 9}},
        {"device": {"mac": "m1", "size": 5}, "_hidden": {"mac": "h"}}
    ], "func": [[{"name": "f0"}, {"name": "f1"}]]})"));
}

// A path matches when it equals the end of a full path, cut at a dot. "device.mac" fits
// devices[0].device.mac, but "evice.mac" cuts into a name, and "[1].name" fails because
// func[0][1].name has no dot before [1].
TEST(DataObject, GetPathDepthFirstOnTrailingComponents) {
    const DataObject obj(devices());
    const struct {
        const char* path;
        const char* json;
    } cases[] = {
        {"mac", "\"m0\""},
        {"devices[1].device.mac", "\"m1\""},
        {"device.mac", "\"m0\""},
        {"size", "0"},  // a zero is a match, not a miss
        {"xsize", "9"},
        {"func[0][1].name", "\"f1\""},
        {"[1].name", "null"},  // only whole components after a dot match
        {"hidden", "null"},
        {"evice.mac", "null"},
        {"devices[1]", R"({"device": {"mac": "m1", "size": 5}})"},
    };
    for (const auto& c : cases) {
        const Value v = obj.getpath(c.path);
        // A miss returns null, which is written as "null", so hits and misses share one table.
        EXPECT_EQ(json_dumps(v), c.json) << c.path;
    }
    const DataObject top(R"([{"a": 1}, {"a": 2}])");
    // With a list at the top the full path itself starts with [1], so it matches as a whole.
    EXPECT_EQ(top.getpath("[1].a").as_int(), 2);
    EXPECT_EQ(top.getpath("a").as_int(), 1);
}

TEST(DataObject, SetPathReplacesFirstMatchOnly) {
    DataObject obj(devices(), DataObject::Names{"devices", "func"});
    // The name list covers the top level only; mac is not in it, yet the nested field may be
    // changed.
    EXPECT_TRUE(obj.setpath("mac", "new"));
    EXPECT_EQ(obj.getpath("devices[0].device.mac").as_str(), "new");
    EXPECT_EQ(obj.getpath("devices[1].device.mac").as_str(), "m1");
    EXPECT_TRUE(obj.setpath("func[0][0]", 7));  // a list item
    EXPECT_EQ(obj.getpath("func[0][0]").as_int(), 7);
    // The text is kept to show that a failed setpath() creates no fields along the way.
    const std::string before = obj.tojson();
    EXPECT_FALSE(obj.setpath("nothing.here", 1));
    EXPECT_EQ(obj.tojson(), before);
}

TEST_F(TempDir, JsonFiles) {
    DataObject obj(R"({"b": 1, "a": "中"})");
    const auto path = dir_ / "sub" / "deeper" / "out.json";
    // Missing parent directories are created. The flag sorts the names, and the character outside
    // ASCII is written as plain UTF-8.
    obj.tojsonfile(path, 4, true);
    EXPECT_EQ(read(path), "{\n    \"a\": \"中\",\n    \"b\": 1\n}");

    DataObject back;
    EXPECT_EQ(back.fromjsonfile(path), 0);
    EXPECT_EQ(back.tojson(), R"({"a": "中", "b": 1})");
    // A path given as text loads the file.
    EXPECT_EQ(DataObject(Value(path.string())).tojson(), back.tojson());

    DataObject empty;
    // An empty file is reported as -1, while a missing or malformed one throws.
    EXPECT_EQ(empty.fromjsonfile(write("empty.json", "")), -1);
    EXPECT_THROW(empty.fromjsonfile(dir_ / "missing.json"), FileError);
    EXPECT_THROW(empty.fromjsonfile(write("bom.json", "\xEF\xBB\xBF{}")), ValueError);
}

TEST_F(TempDir, SettingsModule) {
    // Each line tries one literal form. MTU is assigned twice and the later value wins, so 1024 is
    // expected below.
    const auto path = write("config.conf",
                            "# defaults\n"
                            "MTU = 512\n"
                            "devices = \"devs.json\"  # trailing comment\n"
                            "Path = r\"C:\\tmp\\n\"\n"
                            "esc = 'a\\tb\\u00e9'\n"
                            "fmt = f\"plain\"\n"
                            "_private = 1\n"
                            "flag = True\n"
                            "off = False\n"
                            "none = None\n"
                            "ratio = -1.5e3\n"
                            "hex = 0x1F\n"
                            "big = 1_000\n"
                            "list = [1, \"x\", {\"k\": true}]\n"
                            "MTU = 1024\n");
    DataObject obj;
    EXPECT_EQ(obj.from_module_file(path), 0);
    // Names come out in byte order, upper case first, and not in file order as with JSON. The
    // private name is not listed.
    EXPECT_EQ(obj.keys(), (std::vector<std::string>{"MTU", "Path", "big", "devices", "esc", "flag", "fmt", "hex",
                                                    "list", "none", "off", "ratio"}));
    EXPECT_EQ(obj.get_int("MTU"), 1024);
    EXPECT_EQ(obj.get_str("devices"), "devs.json");
    // The r prefix keeps backslashes, so \t and \n stay two characters each. In esc, which has no
    // prefix, they are decoded.
    EXPECT_EQ(obj.get_str("Path"), "C:\\tmp\\n");
    EXPECT_EQ(obj.get_str("esc"), "a\tb\xc3\xa9");
    EXPECT_EQ(obj.get_str("fmt"), "plain");
    EXPECT_TRUE(obj.get_bool("flag"));
    // The default is true, so a false result can only come from the stored value.
    EXPECT_FALSE(obj.get_bool("off", true));
    EXPECT_TRUE(obj.attr("none").is_null());
    EXPECT_EQ(obj.get_double("ratio"), -1500.0);
    EXPECT_EQ(obj.get_int("hex"), 31);
    EXPECT_EQ(obj.get_int("big"), 1000);
    // The list uses JSON spelling inside, with lower-case true, and its map becomes a record.
    EXPECT_TRUE(obj.getpath("list[2]").is_object());
    // Built from the path as text, by suffix.
    EXPECT_EQ(DataObject(Value(path.string())).get_int("MTU"), 1024);

    EXPECT_EQ(DataObject().from_module_file(write("empty.conf", "")), -1);
    DataObject untouched;
    // Assignments were found but none are visible, which counts as success, unlike the empty file
    // above.
    EXPECT_EQ(untouched.from_module_file(write("only_private.conf", "_x = 1\n")), 0);
    EXPECT_EQ(untouched.size(), 0u);
    // Nothing is evaluated: placeholders and expressions are refused.
    for (const char* bad : {"x = f\"{__import__('os')}\"\n", "x = 1 + 1\n", "x = open('f')\n", "= 1\n",
                            "x = \"unterminated\n", "x 1\n", "x = Fast\n", "x = Falsey\n"}) {
        // Fast and Falsey start like False, so a literal must match as a whole word and not by its
        // beginning.
        EXPECT_THROW(DataObject().from_module_file(write("bad.conf", bad)), ValueError) << bad;
    }
}

}  // namespace
}  // namespace qzbp

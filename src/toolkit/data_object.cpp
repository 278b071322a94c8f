/*
 * Implements the dynamic values and records of the toolkit: checked access, loading from JSON
 * text, files, maps or lists, conversion back to plain data, and lookup by path. Loaders turn
 * nested plain maps into shared records, while to_plain, todict and tolist call each other to undo
 * that and drop nulls. A record keeps its fields and its item list side by side, and whether the
 * list holds an item decides which of them indexing, size and iteration use. Loading fields ends
 * in set(), which applies the allowed names; set_item and setpath store without that check.
 */
#include "toolkit/data_object.hpp"
#include "toolkit/settings_module.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "toolkit/errors.hpp"
#include "toolkit/json.hpp"
#include "toolkit/print.hpp"
#include "toolkit/text.hpp"

namespace qzbp {

// ---------------------------------------------------------------- Value

Value::Value(ObjectPtr o) {
    // A null pointer leaves the variant at its default, null, so a Value that reports is_object()
    // from here can be dereferenced without a check.
    if (o) v_ = std::move(o);
}

Value::Value(DataObject o) : v_(std::make_shared<DataObject>(std::move(o))) {}

const char* Value::kind_name() const {
    // Indexed by the position of the alternative in Value::Variant, so the order must match that
    // list exactly. "int" stands twice because std::int64_t and BigInt are separate alternatives
    // with one public name.
    static const char* const names[] = {"null",  "bool", "int",  "int",        "float", "str",
                                        "bytes", "list", "dict", "DataObject", "object"};
    return names[v_.index()];
}

namespace {
// Marked noreturn so that the getters below can end with this call and need no return value after
// it.
[[noreturn]] void wrong_kind(const Value& v, const char* wanted) {
    throw TypeError(fmt::format("expected {}, got {}", wanted, v.kind_name()));
}
}  // namespace

bool Value::as_bool() const {
    if (const auto* b = std::get_if<bool>(&v_)) return *b;
    wrong_kind(*this, "bool");
}

// Only the 64-bit alternative is returned. A bool is an alternative of its own and is refused with
// TypeError, not read as 0 or 1.
std::int64_t Value::as_int() const {
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    if (const auto* b = std::get_if<BigInt>(&v_))
        throw OverflowError(fmt::format("integer {} does not fit in 64 bits", b->digits));
    wrong_kind(*this, "int");
}

// Integers beyond 2^53 may be rounded here, and a BigInt is read from its decimal text, so the
// result is the nearest double and not necessarily the exact number.
double Value::as_double() const {
    if (const auto* d = std::get_if<double>(&v_)) return *d;
    if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
    if (const auto* b = std::get_if<BigInt>(&v_)) return std::strtod(b->digits.c_str(), nullptr);
    wrong_kind(*this, "float");
}

// Each expansion defines one const getter that returns a reference into the variant. The reference
// is valid only while the Value lives and keeps the same kind.
#define QZBP_VALUE_GETTER(Type, Method, Wanted)                \
    const Type& Value::Method() const {                        \
        if (const auto* p = std::get_if<Type>(&v_)) return *p; \
        wrong_kind(*this, Wanted);                             \
    }
QZBP_VALUE_GETTER(std::string, as_str, "str")
QZBP_VALUE_GETTER(Bytes, as_bytes, "bytes")
QZBP_VALUE_GETTER(List, as_list, "list")
QZBP_VALUE_GETTER(Map, as_map, "dict")
QZBP_VALUE_GETTER(ObjectPtr, as_object, "DataObject")
QZBP_VALUE_GETTER(Opaque, as_opaque, "object")
#undef QZBP_VALUE_GETTER

List& Value::as_list() { return const_cast<List&>(std::as_const(*this).as_list()); }
// std::as_const selects the const overload, which does the kind check; without it the function
// would call itself. Casting const away is allowed because this Value is not const.
Map& Value::as_map() { return const_cast<Map&>(std::as_const(*this).as_map()); }

// The mixed case must come before the index test, which would otherwise make 1 and 1.0 unequal.
// BigInt is not part of the mixed case, so it equals only another BigInt with the same digits, and
// a bool equals only a bool.
bool operator==(const Value& a, const Value& b) {
    const auto& x = a.variant();
    const auto& y = b.variant();
    // Numbers compare by value across int and float.
    if ((a.is_int() || a.is_double()) && (b.is_int() || b.is_double()) && x.index() != y.index())
        return a.as_double() == b.as_double();
    if (x.index() != y.index()) return false;
    return x == y;  // records and opaque values compare by identity
}

std::string to_text(const Value& value) {
    if (value.is_str()) return value.as_str();
    return json_dumps(value);
}

// ---------------------------------------------------------------- helpers

bool is_private_name(std::string_view name) { return !name.empty() && name.front() == '_'; }

namespace {

// One static null serves every failed lookup, so attr() can return a reference that outlives the
// call.
const Value& null_value() {
    static const Value null;
    return null;
}

std::string single_quoted(std::string_view name) { return fmt::format("'{}'", name); }

// fromdict/fromlist conversion of one element: plain maps become records,
// lists become new lists, everything else is taken as it is.
Value load_plain(const Value& v) {
    if (v.is_map()) {
        // The nested record starts without allowed names, so the parent's restriction covers its
        // own field names and not those further down.
        auto obj = std::make_shared<DataObject>();
        obj->fromdict(v);
        return Value(std::move(obj));
    }
    if (v.is_list()) {
        List out;
        // Calls back into load_plain for each element, so maps inside lists at any depth become
        // records too.
        DataObject::fromlist(out, v);
        return Value(std::move(out));
    }
    return v;
}

// A non-owning handle so that the writer can take `this` as a Value.
Value borrowed(const DataObject& obj) { return Value(ObjectPtr(ObjectPtr(), const_cast<DataObject*>(&obj))); }

std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Saved at once, because the formatting calls that follow may change errno.
        const int err = errno;
        throw FileError(fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path.string()));
    }
    std::ostringstream ss;
    // An empty file inserts no characters, which sets the fail bit of ss, but str() still returns
    // empty text. The callers test for that themselves.
    ss << in.rdbuf();
    return std::move(ss).str();
}

}  // namespace

Value to_plain(const Value& value) {
    const auto& v = value.variant();
    // The case numbers are positions in Value::Variant: 6 bytes, 7 list, 8 map, 9 record, 10
    // opaque. A change to the order of the alternatives must be repeated here and in load_source.
    switch (v.index()) {
        case 6: return Value(hex_str(std::get<Bytes>(v)));
        case 7: {
            // Dropping nulls moves later items forward: [1, null, 3] becomes [1, 3], so indexes in
            // the result may differ from those in the source.
            List out;
            for (const auto& item : std::get<List>(v))
                if (!item.is_null()) out.push_back(to_plain(item));
            return Value(std::move(out));
        }
        case 8: {
            Map out;
            for (const auto& [k, item] : std::get<Map>(v))
                if (!item.is_null()) out.set(k, to_plain(item));
            return Value(std::move(out));
        }
        case 9: {
            const auto& obj = *std::get<ObjectPtr>(v);
            // List mode implies that the item list exists, so the optional from tolist() holds a
            // value here. Fields of a list-mode record are left out of the result.
            if (obj.is_list_mode()) return Value(*obj.tolist());
            return Value(obj.todict());
        }
        case 10: return Value(std::get<Opaque>(v).text);
        default: return value;
    }
}

// ---------------------------------------------------------------- DataObject

DataObject::DataObject(const Value& source, const std::optional<Names>& allowed) : allowed_(allowed) {
    load_source(source);
}

void DataObject::load_source(const Value& source) {
    const auto& v = source.variant();
    // Empty sources return early in the cases below. For an empty list this leaves the item list
    // unset, so has_item_list() stays false, whereas a direct fromlist() call would create an
    // empty one.
    switch (v.index()) {
        case 0: return;
        case 5: {
            const auto& text = std::get<std::string>(v);
            if (text.empty()) return;
            std::error_code ec;
            const std::filesystem::path path(text);
            // The length test keeps long JSON text away from the file system, and the error_code
            // overload makes a failed lookup count as "no such file" instead of throwing. A
            // directory name is not a regular file either, so it goes on to the JSON parser.
            if (text.size() < 4096 && std::filesystem::is_regular_file(path, ec)) {
                if (path.extension() == SETTINGS_MODULE_SUFFIX) from_module_file(path);
                else fromjsonfile(path);
                return;
            }
            fromjson(text);
            return;
        }
        case 7:
            if (!std::get<List>(v).empty()) fromlist(source);
            return;
        case 8:
            if (!std::get<Map>(v).empty()) fromdict(source);
            return;
        case 9: {
            const auto& obj = *std::get<ObjectPtr>(v);
            // size() counts public names only, so a record that holds nothing but private fields
            // loads nothing.
            if (obj.size() == 0) return;
            if (obj.is_list_mode()) fromlist(source);
            else fromdict(source);
            return;
        }
        default: throw TypeError(fmt::format("DataObject cannot be built from {}", source.kind_name()));
    }
}

// No list means that any name is accepted, while an empty list refuses every name. With a and b
// allowed, the name c gives the message: c not in ['a', 'b'].
void DataObject::check_allowed(std::string_view name) const {
    if (!allowed_) return;
    if (std::find(allowed_->begin(), allowed_->end(), name) != allowed_->end()) return;
    std::string list = "[";
    for (std::size_t i = 0; i < allowed_->size(); ++i) {
        if (i) list += ", ";
        list += single_quoted((*allowed_)[i]);
    }
    list += "]";
    throw Error(fmt::format("{} not in {}", name, list));
}

const Value& DataObject::attr(std::string_view name) const {
    const auto* v = fields_.find(name);
    return v ? *v : null_value();
}

// The check comes first, so a refused name leaves the fields as they were.
void DataObject::set(std::string_view name, Value value) {
    check_allowed(name);
    fields_.set(name, std::move(value));
}

const Value* DataObject::find(std::string_view name) const { return fields_.find(name); }
Value* DataObject::find(std::string_view name) { return fields_.find(name); }

// The fallback covers a missing field only. A field that is present but null comes back as null,
// unlike in the typed getters with a fallback.
Value DataObject::get(std::string_view name, Value fallback) const {
    const auto* v = fields_.find(name);
    return v ? *v : std::move(fallback);
}

namespace {
// A stored null counts as missing, so the typed getters report KeyError for it and not TypeError.
const Value& required(const DataObject& obj, std::string_view name) {
    const auto* v = obj.find(name);
    if (!v || v->is_null()) throw KeyError(single_quoted(name));
    return *v;
}
const Value* optional_field(const DataObject& obj, std::string_view name) {
    const auto* v = obj.find(name);
    return v && !v->is_null() ? v : nullptr;
}
}  // namespace

std::int64_t DataObject::get_int(std::string_view name) const { return required(*this, name).as_int(); }
std::int64_t DataObject::get_int(std::string_view name, std::int64_t fallback) const {
    const auto* v = optional_field(*this, name);
    return v ? v->as_int() : fallback;
}
double DataObject::get_double(std::string_view name) const { return required(*this, name).as_double(); }
double DataObject::get_double(std::string_view name, double fallback) const {
    const auto* v = optional_field(*this, name);
    return v ? v->as_double() : fallback;
}
bool DataObject::get_bool(std::string_view name) const { return required(*this, name).as_bool(); }
bool DataObject::get_bool(std::string_view name, bool fallback) const {
    const auto* v = optional_field(*this, name);
    return v ? v->as_bool() : fallback;
}
std::string DataObject::get_str(std::string_view name) const { return required(*this, name).as_str(); }
std::string DataObject::get_str(std::string_view name, std::string_view fallback) const {
    const auto* v = optional_field(*this, name);
    return v ? v->as_str() : std::string(fallback);
}
ObjectPtr DataObject::get_object(std::string_view name) const {
    const auto* v = optional_field(*this, name);
    return v ? v->as_object() : nullptr;
}

// Goes through the const overload for its checks. Unlike the subscript of a standard map, a
// missing name throws and creates no field.
Value& DataObject::operator[](std::string_view name) { return const_cast<Value&>(std::as_const(*this)[name]); }

const Value& DataObject::operator[](std::string_view name) const {
    if (is_list_mode()) throw TypeError("list indices must be integers, not str");
    const auto* v = fields_.find(name);
    if (!v) throw KeyError(single_quoted(name));
    return *v;
}

// Negative indexes count from the end: with 3 items, -1 becomes 2, while -4 becomes -1 and throws.
// Without an item list n is 0, so every index is refused.
std::size_t DataObject::list_index(std::ptrdiff_t index) const {
    const auto n = static_cast<std::ptrdiff_t>(items_ ? items_->size() : 0);
    const auto i = index < 0 ? index + n : index;
    if (i < 0 || i >= n) throw IndexError("list index out of range");
    return static_cast<std::size_t>(i);
}

Value& DataObject::operator[](std::ptrdiff_t index) { return const_cast<Value&>(std::as_const(*this)[index]); }

const Value& DataObject::operator[](std::ptrdiff_t index) const {
    // An existing but empty item list is not list mode, so this gives KeyError and not IndexError.
    if (!is_list_mode()) throw KeyError(std::to_string(index));
    return (*items_)[list_index(index)];
}

void DataObject::set_item(std::string_view name, Value value) { fields_.set(name, std::move(value)); }

void DataObject::set_item(std::ptrdiff_t index, Value value) {
    // Asks only for an item list, not for list mode; with an empty list it is list_index that
    // throws.
    if (!items_) throw Error("item assignment without an item list");
    (*items_)[list_index(index)] = std::move(value);
}

void DataObject::set_item_by_key(const Value& key, Value value) {
    // The explicit types pick the right set_item overload. A BigInt key is not is_int() and so
    // ends in the TypeError below.
    if (key.is_str()) return set_item(std::string_view(key.as_str()), std::move(value));
    if (key.is_int()) return set_item(static_cast<std::ptrdiff_t>(key.as_int()), std::move(value));
    throw TypeError(fmt::format("unsupported key type: {}", key.kind_name()));
}

Value DataObject::pop(std::string_view name) {
    if (is_list_mode()) throw TypeError("list indices must be integers, not str");
    auto* v = fields_.find(name);
    if (!v) throw KeyError(single_quoted(name));
    // The value has to be moved out before erase() destroys its slot.
    Value out = std::move(*v);
    fields_.erase(name);
    return out;
}

Value DataObject::pop(std::ptrdiff_t index) {
    if (!is_list_mode()) throw KeyError(std::to_string(index));
    const auto i = list_index(index);
    Value out = std::move((*items_)[i]);
    // Taking the last item leaves an empty list, which ends list mode; size() and iteration then
    // go back to the fields.
    items_->erase(items_->begin() + static_cast<std::ptrdiff_t>(i));
    return out;
}

bool DataObject::erase(std::string_view name) { return fields_.erase(name); }

void DataObject::remove(const Value& value) {
    if (!is_list_mode()) throw Error("remove: the object is not in list mode");
    // Compares with the Value equality, so a record is found only when it is the same shared
    // object, not one with equal content.
    const auto it = std::find(items_->begin(), items_->end(), value);
    if (it == items_->end()) throw ValueError("remove(x): x not in list");
    items_->erase(it);
}

// The first append switches a record to list mode. Its fields are kept and items() and keys()
// still show them, but size(), iter() and indexing by name follow the item list from then on.
void DataObject::append(Value value) {
    if (!items_) items_.emplace();
    items_->push_back(std::move(value));
}

std::vector<std::pair<std::string, Value>> DataObject::items() const {
    std::vector<std::pair<std::string, Value>> out;
    for (const auto& [k, v] : fields_)
        if (!is_private_name(k)) out.emplace_back(k, v);
    return out;
}

std::vector<std::string> DataObject::keys() const {
    std::vector<std::string> out;
    for (const auto& e : fields_)
        if (!is_private_name(e.first)) out.push_back(e.first);
    return out;
}

std::vector<Value> DataObject::iter() const {
    if (is_list_mode()) return *items_;
    std::vector<Value> out;
    for (auto& k : keys()) out.emplace_back(std::move(k));
    return out;
}

std::size_t DataObject::size() const {
    if (is_list_mode()) return items_->size();
    return static_cast<std::size_t>(
        std::count_if(fields_.begin(), fields_.end(), [](const auto& e) { return !is_private_name(e.first); }));
}

DataObject DataObject::operator+(const Value& other) const {
    if (!is_list_mode()) throw Error("+: the object is not in list mode");
    // Works on a copy of the items, so neither operand changes. Loading the result turns plain
    // maps among the items into records, while records already there stay shared with the
    // operands.
    List all = *items_;
    if (other.is_list()) {
        const auto& l = other.as_list();
        all.insert(all.end(), l.begin(), l.end());
    } else if (other.is_object() && other.as_object()->is_list_mode()) {
        const auto& l = *other.as_object()->items_;
        all.insert(all.end(), l.begin(), l.end());
    } else {
        throw TypeError(fmt::format("can only concatenate a list or a list-mode DataObject, not {}",
                                    other.is_object() ? "a record" : other.kind_name()));
    }
    DataObject out;
    out.fromlist(Value(std::move(all)));
    return out;
}

// The borrowed handle owns nothing and lasts only for this expression, during which the other
// object is alive.
DataObject DataObject::operator+(const DataObject& other) const { return *this + borrowed(other); }

// Merges into the existing fields: names in the source are overwritten and the others stay.
// Private names load only from a plain map, and only when ignore_private is false. From a
// DataObject the fields are taken even when it is in list mode.
void DataObject::fromdict(const Value& source, bool ignore_private) {
    const Map* entries = nullptr;
    if (source.is_map()) entries = &source.as_map();
    else if (source.is_object()) entries = &source.as_object()->fields_;
    else throw TypeError(fmt::format("fromdict needs a dict or a DataObject, not {}", source.kind_name()));
    const bool from_record = source.is_object();
    // Copy first: the source may be this object or share nested records with it.
    std::vector<std::pair<std::string, Value>> loaded;
    for (const auto& [k, v] : *entries) {
        if (is_private_name(k) && (ignore_private || from_record)) continue;
        loaded.emplace_back(k, v);
    }
    // Names are checked one at a time, so when a name is refused, the fields before it have
    // already been stored.
    for (auto& [k, v] : loaded) set(k, load_plain(v));
}

void DataObject::fromlist(List& target, const Value& source) {
    const List* elements = nullptr;
    if (source.is_list()) {
        elements = &source.as_list();
    } else if (source.is_object()) {
        const auto& items = source.as_object()->items_;
        // A record without an item list adds nothing and leaves the target as it was.
        if (!items) return;
        elements = &*items;
    } else {
        throw TypeError(fmt::format("fromlist needs a list, not {}", source.kind_name()));
    }
    const List copy = *elements;  // the source may be the target itself
    target.reserve(target.size() + copy.size());
    for (const auto& v : copy) target.push_back(load_plain(v));
}

void DataObject::fromlist(const Value& source) {
    if (is_list_mode()) throw Error("fromlist: the object is already in list mode");
    // Built aside and moved in at the end, so a failed conversion leaves this object unchanged.
    List fresh;
    fromlist(fresh, source);
    items_ = std::move(fresh);
}

Map DataObject::todict() const {
    Map out;
    for (const auto& [k, v] : fields_)
        if (!is_private_name(k) && !v.is_null()) out.set(k, to_plain(v));
    return out;
}

std::optional<List> DataObject::tolist() const {
    // No value means that there is no item list at all, which differs from an empty list or one
    // whose items are all null.
    if (!items_) return std::nullopt;
    List out;
    for (const auto& v : *items_)
        if (!v.is_null()) out.push_back(to_plain(v));
    return out;
}

std::string DataObject::tojson(std::optional<int> indent, bool sort_keys) const {
    JsonWriteOptions o;
    o.indent = indent;
    o.sort_keys = sort_keys;
    return json_dumps(borrowed(*this), o);
}

void DataObject::tojsonfile(const std::filesystem::path& path, std::optional<int> indent, bool sort_keys) const {
    // The text is complete before the file is opened, because "wb" empties an existing file and an
    // error during conversion would otherwise lose its content.
    const std::string text = tojson(indent, sort_keys);
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) throw FileError(fmt::format("{}: '{}'", ec.message(), path.parent_path().string()));
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        const int err = errno;
        throw FileError(fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path.string()));
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered data may reach the disk only at fclose, so its result counts as part of the write.
    // It also runs when fwrite fell short, so the handle is released in both cases.
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) throw FileError(fmt::format("write failed: '{}'", path.string()));
    const auto size = std::filesystem::file_size(path, ec);
    print_info(fmt::format("close {} {} Bytes", path.filename().string(), ec ? 0 : size));
}

void DataObject::fromjson(std::string_view text) {
    // Objects are parsed directly into records, which saves the load_plain pass that fromdict and
    // fromlist make.
    Value parsed = json_parse(text, JsonObjects::record);
    if (parsed.is_list()) {
        if (is_list_mode()) throw Error("fromlist: the object is already in list mode");
        // The parser already built records and lists as loading would.
        items_ = std::move(parsed.as_list());
        return;
    }
    if (!parsed.is_object())
        throw ValueError(fmt::format("JSON top level is {}, not an object or array", parsed.kind_name()));
    // Top-level members load as a plain map would: "_" names become private fields.
    for (auto& [k, v] : parsed.as_object()->fields_) set(k, std::move(v));
}

// Returns -1 for an empty file and leaves the object untouched, or 0 after loading. Read and parse
// errors are thrown, not returned.
int DataObject::fromjsonfile(const std::filesystem::path& path) {
    const std::string text = read_whole_file(path);
    if (text.empty()) return -1;
    fromjson(text);
    return 0;
}

namespace {

// One value of a settings module: "text" or 'text' (prefix r: no escapes;
// prefix f: taken literally, and refused when it holds a placeholder, since
// nothing is evaluated), integers, floats, True, False, None, or a JSON list
// or object. Sets `pos` past the value.
Value module_value(std::string_view line, std::size_t& pos, bool decimal_only) {
    const auto fail = [&] { throw ValueError("cannot read the value"); };
    std::size_t p = pos;
    bool raw = false, fstr = false;
    // Takes at most two prefix letters in any order, as in rf"...". For False it accepts F, stops
    // at a, finds no quote, and the reset below starts again from the F.
    while (p < line.size() && std::string_view("rRfF").find(line[p]) != std::string_view::npos && p - pos < 2) {
        (line[p] == 'r' || line[p] == 'R' ? raw : fstr) = true;
        ++p;
    }
    if (p == line.size() || (line[p] != '"' && line[p] != '\'')) {
        // Not a string prefix after all: a word such as False or None.
        p = pos;
        raw = fstr = false;
    }
    if (p < line.size() && (line[p] == '"' || line[p] == '\'')) {
        const char q = line[p++];
        std::string out;
        for (;;) {
            if (p >= line.size()) fail();
            const char c = line[p++];
            if (c == q) break;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (p >= line.size()) fail();
            const char e = line[p++];
            // A raw string keeps the backslash and the character after it, so an escaped quote
            // does not end the text and both characters stay in the value.
            if (raw) {
                out += '\\';
                out += e;
                continue;
            }
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'v': out += '\v'; break;
                case 'a': out += '\a'; break;
                case '0': out += '\0'; break;
                case '\\':
                case '\'':
                case '"': out += e; break;
                case 'x':
                case 'u':
                case 'U': {
                    // Exactly n hex digits must follow. The pointer test rejects a shorter run,
                    // and surrogates are refused because UTF-8 cannot encode them. The number is a
                    // code point, not a byte: \xe9 adds the two bytes C3 A9.
                    const std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                    if (p + n > line.size()) fail();
                    unsigned cp = 0;
                    const auto r = std::from_chars(line.data() + p, line.data() + p + n, cp, 16);
                    if (r.ptr != line.data() + p + n || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail();
                    p += n;
                    append_utf8(out, cp);
                    break;
                }
                // An unknown escape keeps its backslash, so \d stays as two characters.
                default: out += '\\'; out += e;
            }
        }
        if (fstr && out.find_first_of("{}") != std::string::npos) fail();
        pos = p;
        return Value(std::move(out));
    }
    // Without a string prefix p still equals pos, so pos is at the opening bracket when the parser
    // takes over.
    if (p < line.size() && (line[p] == '[' || line[p] == '{')) return json_parse_prefix(line, pos);
    std::size_t end = p;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '#') ++end;
    const std::string_view word = line.substr(p, end - p);
    pos = end;
    if (word == "True") return Value(true);
    if (word == "False") return Value(false);
    if (word == "None") return Value();
    // Underscores are digit separators: 1_000 is read as 1000. A word made of underscores alone
    // leaves nothing and fails.
    std::string digits;
    for (char c : word)
        if (c != '_') digits += c;
    if (digits.empty()) fail();
    const char* first = digits.data();
    const char* last = digits.data() + digits.size();
    // from_chars does not accept a leading plus, so it is skipped; a minus is left in place and
    // understood.
    if (*first == '+') ++first;
    std::int64_t i = 0;
    int base = 10;
    const bool neg = *first == '-';
    // In this mode a word that starts like a hex, octal or binary number is returned as text
    // exactly as written, so 0x1F stays "0x1F". The neg offset steps over a minus sign.
    if (decimal_only && last - first > 1 + neg && first[neg] == '0' &&
        std::string_view("xXoObB").find(first[neg + 1]) != std::string_view::npos)
        return Value(std::string(word));
    // Needs at least one character after the 0x. For -0x10 the parse starts at offset 3, gives 16,
    // and the sign is applied afterwards. A hex number that does not fit in 64 bits fails here and
    // does not reach the JSON number parser.
    if (last - first > 2 + neg && first[neg] == '0' && (first[neg + 1] == 'x' || first[neg + 1] == 'X')) {
        base = 16;
        const auto r = std::from_chars(first + neg + 2, last, i, 16);
        if (r.ec == std::errc() && r.ptr == last) return Value(neg ? -i : i);
        fail();
    }
    // Both tests matter: 1.5 stops at the dot with no error but short of the end, and a number
    // that is too large sets ec. Either way the JSON grammar gets the text next.
    auto r = std::from_chars(first, last, i, base);
    if (r.ec == std::errc() && r.ptr == last) return Value(i);
    // Anything else numeric goes through the JSON number grammar.
    std::size_t q = 0;
    const std::string num(first, last);
    Value v;
    try {
        v = json_parse_prefix(num, q);
    } catch (const ValueError&) {
        fail();
    }
    // The whole word must be consumed and be a number, which rejects trailing characters as well
    // as JSON words such as true or null.
    if (q != num.size() || !v.is_number()) fail();
    return v;
}

}  // namespace

// With decimal_only false, 0x1F loads as the integer 31; passing true to module_file_load keeps it
// as text.
int DataObject::from_module_file(const std::filesystem::path& path) { return module_file_load(*this, path, false); }

// Returns -1 for an empty file, otherwise 0, even when no public name was found. The target is not
// touched until every line has been read, so a bad line leaves it unchanged.
int module_file_load(DataObject& target, const std::filesystem::path& path, bool decimal_only) {
    const std::string text = read_whole_file(path);
    if (text.empty()) return -1;
    std::map<std::string, Value> names;  // ascending name order, last assignment wins
    std::size_t line_no = 0, start = 0;
    // The last line needs no newline: end becomes the text size, start goes one past it, and the
    // loop stops. After a final newline there is one more pass with an empty line, which is
    // skipped.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = trim(std::string_view(text).substr(start, end - start));
        ++line_no;
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        try {
            std::size_t p = 0;
            while (p < line.size() && (line[p] == '_' || std::isalnum(static_cast<unsigned char>(line[p])))) ++p;
            const std::string name(line.substr(0, p));
            // The scan above accepts digits anywhere, so a leading digit has to be refused
            // separately.
            if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) throw ValueError("no name");
            while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
            if (p >= line.size() || line[p] != '=') throw ValueError("no '='");
            ++p;
            while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
            Value v = module_value(line, p, decimal_only);
            while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
            // module_value leaves p just past the value; only blanks and a # comment may follow
            // it.
            if (p < line.size() && line[p] != '#') throw ValueError("text after the value");
            // Private assignments must still be readable, since their value is parsed before the
            // name is dropped.
            if (!is_private_name(name)) names[name] = std::move(v);
        } catch (const ValueError& e) {
            // Wraps the short reason in the path and the line number counted from 1, so the nested
            // helpers need not know where they are.
            throw ValueError(
                fmt::format("{}:{}: cannot read the assignment ({}): {}", path.string(), line_no, e.what(), line));
        }
    }
    if (names.empty()) return 0;
    Map m;
    for (auto& [k, v] : names) m.set(k, std::move(v));
    // fromdict turns JSON objects in the values into records and checks the names against the
    // target's allowed list. New fields are added in name order.
    target.fromdict(Value(std::move(m)));
    return 0;
}

DataObject DataObject::copy() const {
    // The round trip through JSON gives new nested records, so changes to the copy do not reach
    // the original. The allowed names are not carried over, and opaque values come back as text.
    DataObject out;
    out.fromjson(tojson());
    return out;
}

// ---------------------------------------------------------------- path search

namespace {

// Walks the tree depth first with one path buffer that grows on the way down and is cut back on
// the way up. It keeps only a view of the wanted path, whose text must outlive the search.
class PathSearch {
public:
    explicit PathSearch(std::string_view wanted) : wanted_(wanted) {}

    Value* object(DataObject& obj) {
        // In list mode only the items are searched. Paths at this level start with an index, as in
        // [0].name.
        if (obj.is_list_mode()) {
            auto& items = *obj.item_list();
            for (std::size_t i = 0; i < items.size(); ++i)
                if (auto* hit = child_index(items[i], i)) return hit;
            return nullptr;
        }
        for (auto& entry : const_cast<OrderedMap<Value>&>(obj.fields()))
            if (!is_private_name(entry.first))
                if (auto* hit = child_key(entry.second, entry.first)) return hit;
        return nullptr;
    }

private:
    Value* child_key(Value& v, const std::string& key) {
        // The old length is restored after the visit, so a sibling starts from the parent's path
        // and not from this child's.
        const auto mark = path_.size();
        if (!path_.empty()) path_ += '.';
        path_ += key;
        auto* hit = node(v);
        path_.resize(mark);
        return hit;
    }

    Value* child_index(Value& v, std::size_t i) {
        const auto mark = path_.size();
        path_ += '[';
        path_ += std::to_string(i);
        path_ += ']';
        auto* hit = node(v);
        path_.resize(mark);
        return hit;
    }

    // The wanted text must begin at a dot or at the start of the path: port matches port and
    // net.port but not export. The length test comes first because the subtractions are unsigned.
    bool matches() const {
        if (path_.size() < wanted_.size()) return false;
        if (std::string_view(path_).substr(path_.size() - wanted_.size()) != wanted_) return false;
        return path_.size() == wanted_.size() || path_[path_.size() - wanted_.size() - 1] == '.';
    }

    Value* node(Value& v) {
        // A node is tested before its children, so an outer match wins over one inside it. An
        // earlier field is searched completely before a later one, though: with a = {port: 1}
        // followed by port = 2, looking up port finds 1.
        if (matches()) return &v;
        if (v.is_object()) return object(*v.as_object());
        if (v.is_map()) {
            for (auto& entry : v.as_map())
                if (!is_private_name(entry.first))
                    if (auto* hit = child_key(entry.second, entry.first)) return hit;
        } else if (v.is_list()) {
            auto& items = v.as_list();
            for (std::size_t i = 0; i < items.size(); ++i)
                if (auto* hit = child_index(items[i], i)) return hit;
        }
        return nullptr;
    }

    std::string_view wanted_;
    std::string path_;
};

}  // namespace

Value DataObject::getpath(std::string_view path) const {
    // The search takes a mutable object because setpath shares it; here the hit is only read and
    // then copied. A missing path and a stored null both give null.
    const auto* hit = PathSearch(path).object(const_cast<DataObject&>(*this));
    return hit ? *hit : Value();
}

// Replaces the first match only and creates nothing, so an unknown path returns false and leaves
// the object as it was.
bool DataObject::setpath(std::string_view path, Value value) {
    auto* hit = PathSearch(path).object(*this);
    if (!hit) return false;
    *hit = std::move(value);
    return true;
}

// Uses str(), so a DataObject passed directly is indented by 4, while one wrapped in a Value goes
// through json_dumps with its default options.
std::string to_text(const DataObject& obj) { return obj.str(); }

}  // namespace qzbp

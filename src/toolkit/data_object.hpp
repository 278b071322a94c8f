#pragma once
// DataObject: the dynamic record of the command-line program (options,
// devices-file entries, decoded answers, JSON sent to devices).
//
// It holds ordered fields, an optional item list (list mode while that list
// holds at least one item) and optional allowed field names. Names starting
// with "_" are private: reachable by direct access only, never counted,
// iterated, serialised, copied or searched.
//
//   DataObject dev(R"({"mac": "00:11:22:33:44:55", "port": 8889})");
//   int port = dev.get_int("port");
//   dev.set("sn", "A1");                 // allowed-names check
//   dev.attr("missing").is_null();       // attribute read never fails
//   dev["missing"];                      // throws KeyError
//   print_info(dev);                     // JSON text, indent 4
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "toolkit/bytes.hpp"

namespace qzbp {

class DataObject;
class Value;

// The settings-module configuration file: one `NAME = value` per line, read,
// never run (see DataObject::from_module_file).
inline constexpr const char* SETTINGS_MODULE_SUFFIX = ".conf";

// An integer outside the 64-bit range, kept as its decimal text so that it is
// written back exactly as it was read.
struct BigInt {
    std::string digits;
    bool operator==(const BigInt&) const = default;
};

// A value with no JSON form of its own (callback, handle, connection): stored
// and handed back unchanged; serialised as its text form.
struct Opaque {
    std::shared_ptr<void> ptr;
    std::string text;
    bool operator==(const Opaque& other) const { return ptr == other.ptr; }  // identity
};

// Insertion-ordered map from text to T. Setting an existing key keeps its
// place; a removed key set again goes last. Large maps keep a hash index so
// that loading big objects stays linear.
template <typename T>
class OrderedMap {
public:
    using Entry = std::pair<std::string, T>;

    OrderedMap() = default;
    OrderedMap(std::initializer_list<Entry> entries) {
        for (const auto& e : entries) set(e.first, e.second);
    }
    OrderedMap(const OrderedMap& other) : entries_(other.entries_) {}
    OrderedMap(OrderedMap&&) noexcept = default;
    OrderedMap& operator=(const OrderedMap& other) {
        if (this != &other) {
            entries_ = other.entries_;
            index_.reset();
        }
        return *this;
    }
    OrderedMap& operator=(OrderedMap&&) noexcept = default;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() { return entries_.begin(); }
    auto end() { return entries_.end(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    const std::vector<Entry>& entries() const { return entries_; }

    T* find(std::string_view key) {
        const auto pos = position(key);
        return pos ? &entries_[*pos].second : nullptr;
    }
    const T* find(std::string_view key) const { return const_cast<OrderedMap*>(this)->find(key); }
    bool contains(std::string_view key) const { return position(key).has_value(); }

    T& set(std::string_view key, T value) {
        if (auto* slot = find(key)) {
            *slot = std::move(value);
            return *slot;
        }
        entries_.emplace_back(std::string(key), std::move(value));
        if (index_) index_->emplace(entries_.back().first, entries_.size() - 1);
        return entries_.back().second;
    }

    bool erase(std::string_view key) {
        const auto pos = position(key);
        if (!pos) return false;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*pos));
        index_.reset();
        return true;
    }

    bool operator==(const OrderedMap& other) const { return entries_ == other.entries_; }

private:
    static constexpr std::size_t kIndexFrom = 16;

    std::optional<std::size_t> position(std::string_view key) const {
        if (entries_.size() < kIndexFrom) {
            for (std::size_t i = 0; i < entries_.size(); ++i)
                if (entries_[i].first == key) return i;
            return std::nullopt;
        }
        if (!index_) {
            index_ = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            for (std::size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].first, i);
        }
        const auto it = index_->find(std::string(key));
        if (it == index_->end()) return std::nullopt;
        return it->second;
    }

    std::vector<Entry> entries_;
    mutable std::unique_ptr<std::unordered_map<std::string, std::size_t>> index_;
};

using List = std::vector<Value>;
using Map = OrderedMap<Value>;
using ObjectPtr = std::shared_ptr<DataObject>;

// One value: null, bool, integer, double, text, bytes, list, plain map,
// shared DataObject or opaque. Setting a field never converts a value.
class Value {
public:
    using Variant = std::variant<std::monostate, bool, std::int64_t, BigInt, double, std::string, Bytes, List, Map,
                                 ObjectPtr, Opaque>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(std::monostate) {}
    Value(bool b) : v_(b) {}
    template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value(I i)
        : v_(static_cast<std::int64_t>(i)) {
        if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
            if (i > static_cast<std::uint64_t>(INT64_MAX)) v_ = BigInt{std::to_string(i)};
        }
    }
    Value(double d) : v_(d) {}
    Value(float d) : v_(static_cast<double>(d)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(BigInt b) : v_(std::move(b)) {}
    Value(Bytes b) : v_(std::move(b)) {}
    Value(List l) : v_(std::move(l)) {}
    Value(Map m) : v_(std::move(m)) {}
    Value(ObjectPtr o);   // a null pointer is stored as null
    Value(DataObject o);  // moved into a new shared record
    Value(Opaque o) : v_(std::move(o)) {}

    const Variant& variant() const { return v_; }
    Variant& variant() { return v_; }

    bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
    bool is_bool() const { return std::holds_alternative<bool>(v_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
    bool is_bigint() const { return std::holds_alternative<BigInt>(v_); }
    bool is_double() const { return std::holds_alternative<double>(v_); }
    bool is_number() const { return is_int() || is_double() || is_bigint(); }
    bool is_str() const { return std::holds_alternative<std::string>(v_); }
    bool is_bytes() const { return std::holds_alternative<Bytes>(v_); }
    bool is_list() const { return std::holds_alternative<List>(v_); }
    bool is_map() const { return std::holds_alternative<Map>(v_); }
    bool is_object() const { return std::holds_alternative<ObjectPtr>(v_); }
    bool is_opaque() const { return std::holds_alternative<Opaque>(v_); }

    // Typed access; a value of another kind throws TypeError naming both kinds.
    bool as_bool() const;
    std::int64_t as_int() const;  // BigInt throws OverflowError
    double as_double() const;     // integers convert
    const std::string& as_str() const;
    const Bytes& as_bytes() const;
    const List& as_list() const;
    List& as_list();
    const Map& as_map() const;
    Map& as_map();
    const ObjectPtr& as_object() const;  // the shared record (never null)
    const Opaque& as_opaque() const;

    // "null", "bool", "int", "float", "str", "bytes", "list", "dict", "DataObject", "object".
    const char* kind_name() const;

    // Equality as remove() needs it: scalars and containers by content,
    // DataObject and opaque values by identity; int and double compare by value.
    friend bool operator==(const Value& a, const Value& b);

private:
    Variant v_;
};

// Text form: text as it stands; everything else as compact JSON with the
// conversion rules of todict (null is "null").
std::string to_text(const Value& value);

class DataObject {
public:
    using Names = std::vector<std::string>;

    DataObject() = default;
    // Loads `source`: null or empty loads nothing; text naming an existing
    // file loads that file (settings module by suffix, else JSON), other text
    // is parsed as JSON; a list loads items; a map or a DataObject loads fields
    // (items when the DataObject is in list mode). Other kinds: TypeError.
    explicit DataObject(const Value& source, const std::optional<Names>& allowed = std::nullopt);
    DataObject(const char* source, const std::optional<Names>& allowed = std::nullopt)
        : DataObject(Value(source), allowed) {}
    DataObject(std::initializer_list<Map::Entry> fields, const std::optional<Names>& allowed = std::nullopt)
        : DataObject(Value(Map(fields)), allowed) {}

    // Field access.
    const Value& attr(std::string_view name) const;  // null when missing; never fails
    void set(std::string_view name, Value value);    // allowed-names check, then store
    const Value* find(std::string_view name) const;  // private names included
    Value* find(std::string_view name);
    bool has(std::string_view name) const { return find(name) != nullptr; }
    Value get(std::string_view name, Value fallback = nullptr) const;

    // Typed reads. Without a fallback a missing or null field throws KeyError;
    // with one, missing or null gives the fallback. A value of another kind
    // throws TypeError.
    std::int64_t get_int(std::string_view name) const;
    std::int64_t get_int(std::string_view name, std::int64_t fallback) const;
    double get_double(std::string_view name) const;
    double get_double(std::string_view name, double fallback) const;
    bool get_bool(std::string_view name) const;
    bool get_bool(std::string_view name, bool fallback) const;
    std::string get_str(std::string_view name) const;
    std::string get_str(std::string_view name, std::string_view fallback) const;
    ObjectPtr get_object(std::string_view name) const;  // null when missing or null

    // Item access: list mode by index (negative from the end, IndexError);
    // record mode by name (private included, KeyError when missing).
    Value& operator[](std::string_view name);
    const Value& operator[](std::string_view name) const;
    Value& operator[](std::ptrdiff_t index);
    const Value& operator[](std::ptrdiff_t index) const;
    Value& operator[](int index) { return (*this)[static_cast<std::ptrdiff_t>(index)]; }
    const Value& operator[](int index) const { return (*this)[static_cast<std::ptrdiff_t>(index)]; }
    const Value& operator[](const char* name) const { return (*this)[std::string_view(name)]; }
    Value& operator[](const char* name) { return (*this)[std::string_view(name)]; }
    // Item assignment: by name stores without the allowed-names check; by index
    // replaces an existing item (IndexError otherwise).
    void set_item(std::string_view name, Value value);
    void set_item(std::ptrdiff_t index, Value value);
    // Generic key: text or integer; any other kind throws TypeError.
    void set_item_by_key(const Value& key, Value value);

    Value pop(std::string_view name);      // record mode; KeyError when missing
    Value pop(std::ptrdiff_t index = -1);  // list mode; IndexError
    bool erase(std::string_view name);     // removes a field (any name); false when missing
    void remove(const Value& value);       // list mode: first equal item; ValueError otherwise
    void append(Value value);

    bool is_list_mode() const { return items_ && !items_->empty(); }
    bool has_item_list() const { return items_.has_value(); }
    const std::optional<List>& item_list() const { return items_; }
    std::optional<List>& item_list() { return items_; }
    const OrderedMap<Value>& fields() const { return fields_; }  // private fields included
    const std::optional<Names>& allowed_names() const { return allowed_; }

    std::vector<std::pair<std::string, Value>> items() const;  // public fields in order
    std::vector<std::string> keys() const;                     // public names in order
    // Iteration: list mode the items, record mode the public names as text.
    std::vector<Value> iter() const;
    std::size_t size() const;
    std::size_t len() const { return size(); }
    explicit operator bool() const { return size() > 0; }

    // List-mode concatenation; `other` is a list or a list-mode DataObject.
    DataObject operator+(const Value& other) const;
    DataObject operator+(const DataObject& other) const;

    // Conversion.
    void fromdict(const Value& source, bool ignore_private = false);  // Map or DataObject
    void fromlist(const Value& source);                               // List or list-mode DataObject
    static void fromlist(List& target, const Value& source);
    Map todict() const;
    std::optional<List> tolist() const;
    std::string tojson(std::optional<int> indent = std::nullopt, bool sort_keys = false) const;
    void tojsonfile(const std::filesystem::path& path, std::optional<int> indent = std::nullopt,
                    bool sort_keys = false) const;
    void fromjson(std::string_view text);
    int fromjsonfile(const std::filesystem::path& path);
    int from_module_file(const std::filesystem::path& path);
    DataObject copy() const;

    // Path search: depth first in field and item order; a node matches when
    // its path equals `path` or ends with "." + `path`.
    Value getpath(std::string_view path) const;
    bool setpath(std::string_view path, Value value);

    std::string str() const { return tojson(4); }

private:
    void check_allowed(std::string_view name) const;
    std::size_t list_index(std::ptrdiff_t index) const;
    void load_source(const Value& source);

    OrderedMap<Value> fields_;
    std::optional<List> items_;
    std::optional<Names> allowed_;
};

std::string to_text(const DataObject& obj);
inline std::string to_text(const ObjectPtr& obj) { return obj ? to_text(*obj) : std::string("null"); }

bool is_private_name(std::string_view name);

// The plain-data conversion of one value (todict rules): bytes to hex text,
// opaque values to their text, records to maps or lists, nulls dropped.
Value to_plain(const Value& value);

}  // namespace qzbp

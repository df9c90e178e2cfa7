// What callers are shown of a configured mount: the fields of the listings and
// of the health report, their keys and their order. The password is no field.
#include <string>

#include "log.h"
#include "section_keys.h"
#include "zelkmount.h"

// Builds ordered lists of typed fields from a section's stored attributes, for a listing or a
// health report. Both builders write through a ViewWriter, which overwrites the caller's list from
// the front and settles its final length when it is destroyed at return. Whether the mount is up
// or healthy comes in as an argument.
static constexpr const char kLogName[] = "mount_view";

namespace {

namespace key = zelk::detail::key;

/* Fills a view in place, field by field, so a view reused for many mounts
 * keeps its strings' storage. */
class ViewWriter {
public:
    explicit ViewWriter(MountView &view) : view_(view) {}
    // Cuts off what a longer earlier use left behind: a view that held the 13 fields of a listing
    // and is refilled with the 5 of a health report ends with 5.
    ~ViewWriter() { view_.resize(next_); }
    ViewWriter(const ViewWriter &) = delete;
    ViewWriter &operator=(const ViewWriter &) = delete;

    void text(const char *fieldKey, const char *value)
    {
        // A missing attribute becomes a null field, which keeps it distinct from one stored as an
        // empty text.
        if (value == nullptr) {
            absent(fieldKey);
            return;
        }
        MountViewField &field = nextField(fieldKey, MountViewField::VIEW_TEXT);
        field.text.assign(value);
    }
    void flag(const char *fieldKey, bool value) { nextField(fieldKey, MountViewField::VIEW_FLAG).flag = value; }
    void number(const char *fieldKey, long value) { nextField(fieldKey, MountViewField::VIEW_NUMBER).number = value; }
    void absent(const char *fieldKey) { nextField(fieldKey, MountViewField::VIEW_NULL); }

private:
    MountViewField &nextField(const char *fieldKey, MountViewField::Kind kind)
    {
        if (next_ == view_.size())
            view_.push_back(MountViewField{fieldKey, kind, std::string(), false, 0});
        MountViewField &field = view_[next_++];
        field.key = fieldKey;
        field.kind = kind;
        // A reused slot may have held another kind, so all three values are reset; clear() leaves
        // the string's capacity in place.
        field.text.clear();
        field.flag = false;
        field.number = 0;
        return field;
    }

    MountView &view_;
    size_t next_ = 0;
};

} // namespace

int Section::listView(bool mounted, MountView *out) const
{
    if (out == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    ViewWriter view(*out);
    view.text("type", getAttr(key::kType));
    view.text("source", getAttr(key::kSource));
    view.text("mount_point", getKey());
    view.text("actor", getAttr(key::kActor));
    view.flag("auto_mount", isAutoMount());
    view.text("status", getAttr(key::kStatus));
    view.flag("mounted", mounted);
    const long date = getDate();
    // A negative date still writes its key, as a null field, so the fields after it keep their
    // positions.
    if (date < 0)
        view.absent("date");
    else
        view.number("date", date);
    view.text("options", getAttr(key::kAdvanceOptions));
    view.text("account", getAttr(key::kAccount));
    view.text("charset", getAttr(key::kCharset));
    view.text("nfs_version", getAttr(key::kVersion));
    view.text("protocol", getAttr(key::kProtocol));
    return 0;
}

int Section::healthView(const _mount_health_ *health, const char *failure, MountView *out) const
{
    if (out == nullptr) {
        ZELK_SET_ERR(ERR_BAD_PARAMETER);
        return -1;
    }
    ViewWriter view(*out);
    view.text("mount_point", getKey());
    view.text("type", getAttr(key::kType));
    view.text("source", getAttr(key::kSource));
    // A given health result wins and failure is then ignored. Either way both keys appear, one of
    // them null.
    if (health != nullptr) {
        view.text("health", zelkHealthText(*health));
        view.absent("error");
    } else {
        view.absent("health");
        view.text("error", failure != nullptr ? failure : "");
    }
    return 0;
}

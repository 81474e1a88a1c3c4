// The device model of the stand-in kernel: classes, devices created with the files of their
// class's attribute groups, and those files served to tests with their modes enforced.
#include "platform/kernel/host/device_model.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/kernel/host/kernel_sim.h"

namespace kernel {
namespace {

// Exactly one of text and bin is set, and that decides which of the read and write calls accept
// the file.
struct file_entry {
    std::string name;
    umode_t mode;
    device_attribute* text;     // text file, or
    const bin_attribute* bin;   // binary file
    std::size_t size;
};

// Owns the device handed out by device_create; dev.kernel_private leads back here. Both active and
// dying are guarded by g_lock.
struct device_entry {
    device dev{};
    std::string name;
    std::vector<file_entry> files;
    int active = 0;      // handlers running now
    bool dying = false;  // no new handler may start
};

// Entries are allocated singly and listed by pointer, so the addresses callers hold stay valid
// when the lists grow.
struct class_entry {
    device_class cls{};
    std::string name;
    std::vector<device_entry*> devices;
};

// Guards the class and device lists and the handler counts. It is not held while a show, store,
// read or write handler runs.
std::mutex g_lock;
std::condition_variable g_idle;
std::vector<class_entry*> g_classes;

// Makes the nth call from now fail. With nth = 3 two calls pass, the third fails, and the count
// rests at 0 until it is armed again.
struct injection {
    int nth = 0;
    int error = 0;
    // True when this call is the one to fail.
    bool hit() {
        if (nth <= 0) return false;
        return --nth == 0;
    }
};
injection g_fail_class, g_fail_device;

// The caller holds g_lock, as for find_device_locked.
class_entry* find_class_locked(const std::string& name) {
    for (class_entry* c : g_classes)
        if (c->name == name) return c;
    return nullptr;
}

device_entry* find_device_locked(const std::string& cls, const std::string& name) {
    class_entry* c = find_class_locked(cls);
    if (!c) return nullptr;
    for (device_entry* d : c->devices)
        if (d->name == name) return d;
    return nullptr;
}

// Adds one group's files, named "group/file" when the group has a name. A visibility callback's
// answer replaces the declared mode, and mode 0 leaves the file out.
void add_group_files(device_entry* d, const attribute_group* group) {
    std::string prefix = group->name ? std::string(group->name) + "/" : std::string();
    if (group->attrs) {
        for (int i = 0; group->attrs[i]; ++i) {
            attribute* a = group->attrs[i];
            umode_t mode = a->mode;
            if (group->is_visible) mode = group->is_visible(&d->dev.kobj, a, i);
            if (!mode) continue;
            // A text attribute record starts with its attribute.
            auto* text = reinterpret_cast<device_attribute*>(a);
            d->files.push_back(file_entry{prefix + a->name, mode, text, nullptr, 0});
        }
    }
    if (group->bin_attrs) {
        for (int i = 0; group->bin_attrs[i]; ++i) {
            const bin_attribute* b = group->bin_attrs[i];
            umode_t mode = b->attr.mode;
            if (group->is_bin_visible) mode = group->is_bin_visible(&d->dev.kobj, b, i);
            if (!mode) continue;
            // A size callback overrides the declared size. It is asked once, at creation.
            std::size_t size = group->bin_size ? group->bin_size(&d->dev.kobj, b, i) : b->size;
            d->files.push_back(file_entry{prefix + b->attr.name, mode, nullptr, b, size});
        }
    }
}

// Removes a device: no new handler starts, the running ones are waited for, then the device
// and its files are gone.
void remove_device(device_entry* d) {
    std::unique_lock<std::mutex> hold(g_lock);
    // Set before the wait, which releases g_lock: file_use then refuses new handlers and the count
    // can only fall. A handler must not remove its own device, since its own use would keep the
    // count above 0.
    d->dying = true;
    g_idle.wait(hold, [d] { return d->active == 0; });
    class_entry* c = static_cast<class_entry*>(d->dev.cls->kernel_private);
    c->devices.erase(std::find(c->devices.begin(), c->devices.end(), d));
    hold.unlock();
    trace_event("device_unregister " + d->name);
    delete d;
}

// Holds a device's file while its handler runs, so that removal waits for the handler.
class file_use {
public:
    // Finds the file and counts the use in one hold of the lock, so removal cannot slip in
    // between. A missing class, device or file, or a dying device, leaves file() null and nothing
    // counted.
    file_use(const std::string& cls, const std::string& dev, const std::string& file) {
        std::lock_guard<std::mutex> hold(g_lock);
        d_ = find_device_locked(cls, dev);
        if (!d_ || d_->dying) {
            d_ = nullptr;
            return;
        }
        // The pointer into the vector stays good because files are added only before the device is
        // listed.
        for (file_entry& f : d_->files)
            if (f.name == file) f_ = &f;
        if (f_) ++d_->active;
    }
    ~file_use() {
        if (!f_) return;
        std::lock_guard<std::mutex> hold(g_lock);
        if (--d_->active == 0) g_idle.notify_all();
    }
    file_use(const file_use&) = delete;
    file_use& operator=(const file_use&) = delete;

    file_entry* file() const { return f_; }
    // Valid only when file() is not null.
    device* dev() const { return &d_->dev; }

private:
    device_entry* d_ = nullptr;
    file_entry* f_ = nullptr;
};

// A bit for owner, group or others is enough; no particular user is modelled.
constexpr umode_t READ_BITS = 0444;
constexpr umode_t WRITE_BITS = 0222;

// Builds a log line of the byte \001, the level digit, class and device name, and the message,
// which is cut at 1023 characters.
void dev_print(const device* dev, char level, const char* fmt, va_list ap) {
    char text[1024];
    vsnprintf(text, sizeof text, fmt, ap);
    std::string line = "\001";
    line += level;
    if (dev) {
        line += dev->cls ? dev->cls->name : "(no class)";
        line += " ";
        line += dev->kobj.name;
        line += ": ";
    } else {
        line += "(NULL device *): ";
    }
    line += text;
    log_append(line);
}

}  // namespace

bool class_exists(const std::string& cls) {
    std::lock_guard<std::mutex> hold(g_lock);
    return find_class_locked(cls) != nullptr;
}

std::vector<std::string> class_devices(const std::string& cls) {
    std::lock_guard<std::mutex> hold(g_lock);
    std::vector<std::string> out;
    if (class_entry* c = find_class_locked(cls))
        for (device_entry* d : c->devices)
            if (!d->dying) out.push_back(d->name);
    return out;
}

// The pointer is borrowed and dies with the device. A device being removed is still found here,
// though class_devices leaves it out.
device* find_device(const std::string& cls, const std::string& name) {
    std::lock_guard<std::mutex> hold(g_lock);
    device_entry* d = find_device_locked(cls, name);
    return d ? &d->dev : nullptr;
}

std::vector<attr_file_info> device_files(const std::string& cls, const std::string& dev) {
    std::lock_guard<std::mutex> hold(g_lock);
    std::vector<attr_file_info> out;
    if (device_entry* d = find_device_locked(cls, dev))
        for (const file_entry& f : d->files)
            out.push_back(attr_file_info{f.name, f.mode, f.bin != nullptr, f.size});
    return out;
}

// Runs the show handler anew on each call and then cuts out the part asked for. A binary file
// gives -ENOENT, as it has no text record.
long attr_read(const std::string& cls, const std::string& dev, const std::string& file,
               std::string& out, loff_t offset, std::size_t count) {
    out.clear();
    file_use use(cls, dev, file);
    file_entry* f = use.file();
    if (!f || !f->text) return -ENOENT;
    if (!(f->mode & READ_BITS)) return -ACCESS_DENIED;
    if (!f->text->show) return -EIO;
    std::vector<char> page(ATTR_PAGE_SIZE, 0);
    long n = f->text->show(use.dev(), f->text, page.data());
    if (n < 0) return n;
    // A result equal to the page size is already too long, since the last byte is kept for the
    // terminating NUL. The fault is recorded and the text clipped.
    if (std::size_t(n) >= ATTR_PAGE_SIZE) {
        record_fault("show of " + file + " overran its page");
        n = long(ATTR_PAGE_SIZE) - 1;
    }
    if (offset < 0) return -EINVAL;
    if (offset >= n) return 0;
    // With 10 bytes shown, offset 6 and count 100, the last 4 bytes are returned.
    out.assign(page.data() + offset, std::min<std::size_t>(count, std::size_t(n - offset)));
    return long(out.size());
}

long attr_write(const std::string& cls, const std::string& dev, const std::string& file,
                const std::string& text) {
    file_use use(cls, dev, file);
    file_entry* f = use.file();
    if (!f || !f->text) return -ENOENT;
    if (!(f->mode & WRITE_BITS)) return -ACCESS_DENIED;
    if (!f->text->store) return -EIO;
    // The store sees a NUL-terminated copy of at most a page less one byte.
    std::size_t count = std::min(text.size(), ATTR_PAGE_SIZE - 1);
    std::vector<char> page(ATTR_PAGE_SIZE, 0);
    std::memcpy(page.data(), text.data(), count);
    // The handler is told the shortened count, and its own result goes back to the caller.
    return f->text->store(use.dev(), f->text, page.data(), count);
}

long bin_read(const std::string& cls, const std::string& dev, const std::string& file,
              void* buf, std::size_t count, loff_t offset) {
    file_use use(cls, dev, file);
    file_entry* f = use.file();
    if (!f || !f->bin) return -ENOENT;
    if (!(f->mode & READ_BITS)) return -ACCESS_DENIED;
    if (!f->bin->read) return -EIO;
    // Offset and count are passed on as given; the size recorded for the file is not applied here.
    return f->bin->read(nullptr, &use.dev()->kobj, f->bin, static_cast<char*>(buf), offset,
                        count);
}

long bin_write(const std::string& cls, const std::string& dev, const std::string& file,
               const void* data, std::size_t count, loff_t offset) {
    file_use use(cls, dev, file);
    file_entry* f = use.file();
    if (!f || !f->bin) return -ENOENT;
    if (!(f->mode & WRITE_BITS)) return -ACCESS_DENIED;
    if (!f->bin->write) return -EIO;
    // The handler gets a buffer of its own, as a user's write is copied in.
    std::vector<char> copy(static_cast<const char*>(data), static_cast<const char*>(data) + count);
    return f->bin->write(nullptr, &use.dev()->kobj, f->bin, copy.data(), offset, count);
}

// Arming again replaces the earlier setting, and an nth of 0 turns it off.
void fail_class_create(int nth, int error) { g_fail_class = injection{nth, error}; }
void fail_device_create(int nth, int error) { g_fail_device = injection{nth, error}; }

// Frees everything without waiting for handlers, so none may be running. Pointers to classes and
// devices are dead afterwards.
void device_model_reset() {
    std::vector<class_entry*> classes;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        classes.swap(g_classes);
        g_fail_class = injection{};
        g_fail_device = injection{};
    }
    for (class_entry* c : classes) {
        for (device_entry* d : c->devices) delete d;
        delete c;
    }
}

}  // namespace kernel

using namespace kernel;

extern "C" {

// Returns an error pointer, not null, on failure. An injected error comes before the check for a
// duplicate name.
device_class* class_create(const char* name) {
    might_sleep("class_create");
    std::lock_guard<std::mutex> hold(g_lock);
    int error = 0;
    if (g_fail_class.hit())
        error = g_fail_class.error;
    else if (find_class_locked(name))
        error = -EEXIST;
    if (error) {
        trace_event(std::string("class_create ") + name + " -> " + std::to_string(error));
        return ERR_PTR<device_class>(error);
    }
    auto* c = new class_entry;
    c->name = name;
    // Points into the entry's own copy, so the caller's string need not outlive the call.
    c->cls.name = c->name.c_str();
    c->cls.kernel_private = c;
    g_classes.push_back(c);
    trace_event(std::string("class_create ") + name);
    return &c->cls;
}

// Null and error pointers are ignored, so a failed class_create result may be passed in. Devices
// still in the class are recorded as a fault and freed with it.
void class_destroy(const device_class* cls) {
    if (!cls || IS_ERR(cls)) return;
    might_sleep("class_destroy");
    auto* c = static_cast<class_entry*>(cls->kernel_private);
    {
        std::lock_guard<std::mutex> hold(g_lock);
        if (!c->devices.empty())
            record_fault("class " + c->name + " destroyed with devices still in it");
        g_classes.erase(std::find(g_classes.begin(), g_classes.end(), c));
    }
    trace_event("class_destroy " + c->name);
    for (device_entry* d : c->devices) delete d;
    delete c;
}

device* device_create(device_class* cls, device* parent, u32 devt, void* drvdata,
                      const char* fmt, ...) {
    might_sleep("device_create");
    char name[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, sizeof name, fmt, ap);
    va_end(ap);

    auto* c = static_cast<class_entry*>(cls->kernel_private);
    int error = 0;
    {
        // The lock covers only this check. It must be free again before add_group_files, whose
        // callbacks may call functions here that take it.
        std::lock_guard<std::mutex> hold(g_lock);
        if (g_fail_device.hit())
            error = g_fail_device.error;
        else if (find_device_locked(c->name, name))
            error = -EEXIST;
    }
    if (error) {
        trace_event(std::string("device_create ") + name + " -> " + std::to_string(error));
        return ERR_PTR<device>(error);
    }

    auto* d = new device_entry;
    d->name = name;
    d->dev.kobj.name = d->name.c_str();
    d->dev.kobj.parent = parent ? &parent->kobj : nullptr;
    d->dev.kobj.kernel_private = d;
    d->dev.parent = parent;
    d->dev.cls = cls;
    d->dev.devt = devt;
    d->dev.driver_data = drvdata;  // before the files: their size callbacks may need it
    d->dev.kernel_private = d;
    if (cls->device_groups)
        for (int i = 0; cls->device_groups[i]; ++i) add_group_files(d, cls->device_groups[i]);
    {
        std::lock_guard<std::mutex> hold(g_lock);
        // Listed last, so a lookup never meets a device whose files are incomplete.
        c->devices.push_back(d);
    }
    trace_event(std::string("device_create ") + name);
    return &d->dev;
}

void device_unregister(device* dev) {
    if (!dev) return;
    might_sleep("device_unregister");
    remove_device(static_cast<device_entry*>(dev->kernel_private));
}

// Removes the first device of the class with this number.
void device_destroy(const device_class* cls, u32 devt) {
    might_sleep("device_destroy");
    device_entry* found = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        auto* c = static_cast<class_entry*>(cls->kernel_private);
        for (device_entry* d : c->devices)
            if (d->dev.devt == devt && !d->dying) {
                found = d;
                break;
            }
    }
    // Called after g_lock is released, because remove_device takes it itself. An unknown number
    // does nothing.
    if (found) remove_device(found);
}

void _dev_err(const device* dev, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The digit is the kernel's log level: 3 for errors here, 6 for information in _dev_info.
    dev_print(dev, '3', fmt, ap);
    va_end(ap);
}

void _dev_info(const device* dev, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    dev_print(dev, '6', fmt, ap);
    va_end(ap);
}

}  // extern "C"

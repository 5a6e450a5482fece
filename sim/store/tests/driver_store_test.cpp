/*
 * Checks how the driver store numbers staged packages, which names and ids it accepts, how it
 * picks a device's driver and which registry keys go with a device. The fixture gives each test an
 * in-memory registry and an empty folder with a minimal INF, deleted afterwards. Tests that stage
 * packages first point ds at that folder, then call Stage, whose published name is what later
 * lookups and removals use. Device instances are kept in the registry, so some checks open their
 * keys there directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "machine/registry.h"
#include "store/driver_store.h"

namespace {

namespace fs = std::filesystem;

class Store : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes running side by side out of each
        // other's folders.
        root = fs::temp_directory_path() / ("zx-store-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        inf = root / "card.inf";
        std::ofstream(inf) << "[Version]\n";
    }
    void TearDown() override { fs::remove_all(root); }

    std::u16string Stage(const std::u16string& original) {
        store::Package p;
        p.original = original;
        p.class_guid = store::kMediaClass;
        p.hardware_ids = {u"PCI\\VEN_1591&DEV_4780"};
        std::string why;
        // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function
        // returning a string cannot do. After a failure the caller still gets whatever published
        // holds.
        EXPECT_TRUE(NT_SUCCESS(ds.stage(p, inf, {}, &why))) << why;
        return p.published;
    }

    fs::path root, inf;
    std::shared_ptr<machine::registry::Store> registry = machine::registry::Store::open_memory();
    // Built before SetUp runs, while root is still empty, hence the general temporary folder here.
    // A test that stages files must assign a store on root first, or its packages land outside the
    // folder that TearDown deletes. The registry must stay declared above, as this initializer
    // uses it.
    store::DriverStore ds{registry, fs::temp_directory_path()};
};

TEST_F(Store, PackagesArePublishedUnderTheLowestFreeNumber) {
    ds = store::DriverStore(registry, root);
    EXPECT_EQ(Stage(u"card.inf"), u"oem0.inf");
    EXPECT_EQ(Stage(u"card.inf"), u"oem1.inf");
    EXPECT_EQ(Stage(u"card.inf"), u"oem2.inf");
    const auto second = ds.package(u"oem1.inf");
    ASSERT_TRUE(second);
    EXPECT_TRUE(fs::exists(ds.inf_folder() / "oem1.inf"));
    // The package folder keeps the INF under its original name; the INF folder holds it under the
    // published one.
    EXPECT_TRUE(fs::exists(fs::path(std::string(second->folder.begin(), second->folder.end())) / "card.inf"));
    ASSERT_TRUE(NT_SUCCESS(ds.remove_package(u"oem1.inf")));
    EXPECT_FALSE(fs::exists(ds.inf_folder() / "oem1.inf"));
    EXPECT_FALSE(ds.package(u"oem1.inf"));
    EXPECT_EQ(ds.remove_package(u"oem1.inf"), STATUS_OBJECT_NAME_NOT_FOUND);
    // Removal freed number 1, so with 0 and 2 taken the next package gets 1, and the one after
    // that skips to 3.
    EXPECT_EQ(Stage(u"card.inf"), u"oem1.inf");
    EXPECT_EQ(Stage(u"card.inf"), u"oem3.inf");
}

TEST_F(Store, NamesFromOutsideAreCheckedBeforeUse) {
    // A published name is exactly lower-case "oem", a number without a leading zero, and ".inf". A
    // package name may be looser, as "OEM1.INF" shows, but an empty name, a space or a backslash
    // fails both checks.
    struct {
        const char16_t* name;
        bool published, package;
    } names[] = {{u"oem0.inf", true, true},      {u"oem12.inf", true, true},   {u"oem012.inf", false, true},
                 {u"OEM1.INF", false, true},     {u"oem.inf", false, true},    {u"oem1.inf\\..", false, false},
                 {u"..\\oem1.inf", false, false}, {u"wdma usb.inf", false, false}, {u"", false, false}};
    for (const auto& n : names) {
        EXPECT_EQ(store::DriverStore::valid_published_name(n.name), n.published);
        EXPECT_EQ(store::DriverStore::valid_package_name(n.name), n.package);
    }
    // An instance id has exactly three non-empty parts split by single backslashes. The rejected
    // ones have too few or too many parts, an empty part, a space or a quote.
    for (const char16_t* id : {u"PCI\\VEN_1&DEV_2\\3&4", u"SWD\\DRIVERENUM\\DvComp#X&3&2"})
        EXPECT_TRUE(store::DriverStore::valid_instance_id(id));
    for (const char16_t* id : {u"", u"PCI\\VEN_1", u"PCI\\\\VEN_1\\3", u"PCI\\VEN 1\\3", u"PCI\\a\"b\\3",
                               u"\\PCI\\VEN_1\\3", u"PCI\\VEN_1\\3\\4"})
        EXPECT_FALSE(store::DriverStore::valid_instance_id(id));
}

TEST_F(Store, DevicesGetTheirBestPackageAndLoseItWithTheirKey) {
    ds = store::DriverStore(registry, root);
    const std::u16string first = Stage(u"card.inf");
    store::Instance card;
    card.id = u"PCI\\VEN_1591&DEV_4780&SUBSYS_00001591&REV_02\\3&2411e6fe&0&00";
    // The ids come from the instance id without its last part, most specific first. The fourth is
    // the one Stage gives its packages, so both packages match this card at the same rank.
    card.hardware_ids = store::pci_hardware_ids(card.id);
    EXPECT_EQ(card.hardware_ids, (std::vector<std::u16string>{
                                     u"PCI\\VEN_1591&DEV_4780&SUBSYS_00001591&REV_02", u"PCI\\VEN_1591&DEV_4780&SUBSYS_00001591",
                                     u"PCI\\VEN_1591&DEV_4780&REV_02", u"PCI\\VEN_1591&DEV_4780"}));
    card.class_guid = store::kMediaClass;
    ASSERT_TRUE(NT_SUCCESS(ds.put_instance(card)));
    const std::u16string second = Stage(u"card.inf");
    auto best = ds.best(card);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->package.published, second);  // of equal rank the newer
    // The driver key's path is kept here because the instance that leads to it is gone by the time
    // the key is looked for.
    std::u16string key;
    ASSERT_TRUE(NT_SUCCESS(ds.set_driver(card, *best, &key)));
    EXPECT_EQ(ds.instance(card.id)->driver, second);
    EXPECT_EQ(ds.matching(card).front().package.published, second);  // the installed one first
    EXPECT_EQ(ds.matching(card).back().package.published, first);
    ASSERT_TRUE(NT_SUCCESS(ds.remove_instance(card.id)));
    EXPECT_FALSE(ds.instance(card.id));
    machine::registry::KeyId k;
    EXPECT_FALSE(NT_SUCCESS(registry->open(registry->root(), key, &k)));  // the driver key went too
    EXPECT_TRUE(ds.instances().empty());
}

}  // namespace

namespace {

// The class-device calls take a device as present by its volatile
// "Control" sub-key; the store keeps it in step with its "Present" flag.
TEST_F(Store, APresentInstanceHasTheVolatileControlKeyThatABootDrops) {
    namespace reg = machine::registry;
    store::Instance i;
    i.id = u"SWD\\DRIVERENUM\\DvComp#X&0";
    i.class_guid = u"{5c4c3332-344d-483c-8739-259e934c9cc8}";
    // Tells whether the Control key opens. A caller that asks only for existence passes nullptr;
    // otherwise the flag is written only when the key was found and queried.
    auto control = [&](bool* is_volatile) {
        reg::KeyId k;
        const std::u16string path = store::DriverStore::instance_key_path(i.id) + u"\\Control";
        if (!NT_SUCCESS(registry->open(registry->root(), path, &k))) return false;
        reg::KeyInfo info;
        if (is_volatile && NT_SUCCESS(registry->query_key(k, &info))) *is_volatile = info.is_volatile;
        return true;
    };
    i.present = true;
    ASSERT_TRUE(NT_SUCCESS(ds.put_instance(i)));
    bool is_volatile = false;
    EXPECT_TRUE(control(&is_volatile));
    EXPECT_TRUE(is_volatile);
    i.present = false;
    ASSERT_TRUE(NT_SUCCESS(ds.put_instance(i)));
    EXPECT_FALSE(control(nullptr));
    // The key has to exist again before the boot, or the last check would pass merely because
    // clearing the flag had already removed it.
    i.present = true;
    ASSERT_TRUE(NT_SUCCESS(ds.put_instance(i)));
    registry->boot();
    EXPECT_FALSE(control(nullptr));
}

}  // namespace

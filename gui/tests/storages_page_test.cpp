// The Storages page drawn headless: every state draws without missing glyphs, and its buttons
// and keys report the page's actions.
#include <gtest/gtest.h>

#include "gui_fixture.hpp"
#include "vorna/app/screens/storages.hpp"
#include "vorna/testsupport/scoped_env.hpp"

namespace vorna::gui {
namespace {

// Draws the Storages page over integrations that the fixture puts in by hand, then sets page state
// field by field and checks widgets, glyphs and keys after the next frame. The fixture opens the
// page first and fills the list afterwards. One test walks through the browser and its five
// dialogs, the other through the editor from opening to the question about unsaved changes.
struct StoragesWindow : testing::Window {
  // Members are initialised before the constructor body runs, so the variable is set by the time
  // the page is opened there.
  testsupport::ScopedEnv store{"VORNA_CREDENTIAL_STORE", std::string("file")};
  app::StoragePageState& st() { return app().storages; }
  StoragesWindow() {
    app::set_language("en");
    app::set_page(app(), app::Page::Storages);
    ui.frame();
    // Filled in after the page's first frame, so nothing that frame does on entry can replace
    // these three.
    st().integrations = {storage::Profile{"s3-a", "Lab bucket", "minio", "http://127.0.0.1:9000", "", "photos"},
                         storage::Profile{"s3-b", "Shares", "local-mount", "", "", "/mnt/nas"},
                         storage::Profile{"s3-c", "Odd", "no-such-preset", "", "", "x"}};
    st().selected_id = "s3-a";
  }
};

TEST(StoragesPage, EveryStateDrawsItsGlyphs) {
  StoragesWindow w;
  w.ui.frame();
  EXPECT_EQ(w.ui.missing_glyphs(), 0) << "list and summary";
  // Cards are numbered from 0, so this is the third one: an integration with an unknown preset
  // still gets its card.
  ASSERT_NE(w.ui.widget("s3.card.2"), nullptr);
  ASSERT_NE(w.ui.widget("s3.connect"), nullptr);

  // The open integration's browser with folders, files, a transfer and the dialogs.
  w.st().connected_id = "s3-a";
  w.st().open_client = storage::StorageClient{};
  w.st().prefix = "2024/may/";
  w.st().listing = {{std::nullopt, "2024/may/trip/", "trip", 0, true},
                    {int64_t{1'700'000'000}, "2024/may/a.jpg", "a.jpg", 123456, false}};
  w.st().transfers.push_back(app::StorageTransfer{"Uploading a.jpg", "Lab bucket", w.app().now(), nullptr,
                                                  std::make_shared<storage::ProgressSlot>(), {}, 1, true});
  w.st().error = "NoSuchBucket";
  // Set together with the error above; the offer to create the bucket is expected with both in
  // place.
  w.st().missing_bucket_id = "s3-a";
  w.ui.frame();
  EXPECT_EQ(w.ui.missing_glyphs(), 0) << "browser";
  ASSERT_NE(w.ui.widget("s3.open.0"), nullptr);
  ASSERT_NE(w.ui.widget("s3.up"), nullptr) << "inside a folder";
  ASSERT_NE(w.ui.widget("s3.create_bucket"), nullptr);
  for (auto d : {0, 1, 2, 3, 4}) {
    // Everything is cleared at the start of a pass, so one dialog is open at a time. Nothing is
    // cleared after the last pass, which leaves the download question open for the Escape below.
    w.st().remove_pending_id.reset();
    w.st().delete_confirm = false;
    w.st().discard_confirm = false;
    w.st().pending_upload.reset();
    w.st().pending_download.reset();
    if (d == 0) w.st().remove_pending_id = "s3-a";
    if (d == 1) w.st().delete_confirm = true, w.st().delete_index = 0;
    if (d == 2) w.st().discard_confirm = true;
    if (d == 3) w.st().pending_upload = app::PendingUpload{"/tmp/x", "x", true};
    if (d == 4) w.st().pending_download = app::DownloadRequest{std::nullopt, "k", "a.jpg", 1, false, "/tmp/a.jpg", ""};
    w.ui.frame();
    w.ui.frame();
    EXPECT_EQ(w.ui.missing_glyphs(), 0) << "dialog " << d;
    // Either button counts as the way out, because not every dialog has to use the same id for it.
    EXPECT_NE(w.ui.widget("s3.dialog_cancel") ? 1 : (w.ui.widget("s3.keep_editing") ? 1 : 0), 0) << "dialog " << d;
  }
  // Escape cancels the dialog on top.
  w.ui.press(app::KeyPress{app::Key::Escape});
  EXPECT_FALSE(w.st().pending_download);
}

TEST(StoragesPage, EditorOpensByKindAndClosesOnEscape) {
  StoragesWindow w;
  ASSERT_TRUE(w.ui.click("s3.new"));
  ASSERT_TRUE(w.st().form);
  EXPECT_EQ(w.st().form->provider_id, "amazon-s3");
  w.ui.frame();
  EXPECT_NE(w.ui.widget("s3.form.region"), nullptr) << "Amazon S3 shows the region";
  EXPECT_NE(w.ui.widget("s3.form.checksum"), nullptr);
  ASSERT_NE(w.ui.widget("s3.save"), nullptr);
  EXPECT_FALSE(w.ui.widget("s3.save")->enabled) << "an empty form cannot be saved";
  ASSERT_NE(w.ui.widget("s3.new"), nullptr);
  EXPECT_FALSE(w.ui.widget("s3.new")->enabled) << "no second editor";
  EXPECT_EQ(w.ui.missing_glyphs(), 0);
  // A local folder has neither credentials nor options.
  w.st().form->provider_id = "local-mount";
  // The provider was changed directly in the form, so this frame has to pick its fields from the
  // new value.
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("s3.form.access_key"), nullptr);
  EXPECT_EQ(w.ui.widget("s3.form.secret"), nullptr);
  EXPECT_EQ(w.ui.widget("s3.form.path_style"), nullptr);
  w.st().form->allow_http = true;
  w.ui.frame();
  EXPECT_EQ(w.ui.missing_glyphs(), 0) << "the http warning";
  // Unchanged: Escape closes at once.
  w.ui.press(app::KeyPress{app::Key::Escape});
  // The provider and the http option were altered above, yet Escape does not ask: the form's
  // changed flag decides, not a comparison of the fields.
  EXPECT_FALSE(w.st().form);
  // Changed: it asks first.
  ASSERT_TRUE(w.ui.click("s3.new"));
  w.st().form->changed = true;
  w.ui.press(app::KeyPress{app::Key::Escape});
  EXPECT_TRUE(w.st().discard_confirm);
  // The form has to survive while the question is open, or there would be nothing to go back to.
  EXPECT_TRUE(w.st().form);
}

}  // namespace
}  // namespace vorna::gui

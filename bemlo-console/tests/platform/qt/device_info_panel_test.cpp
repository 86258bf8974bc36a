// The device information panel off screen: cascade and saved frames, badges, the three row kinds,
// rename fields that post only a real change (also across a reload in the middle of an edit), the
// restart button and its confirmation, closing, and the minimum size.

#include "platform/qt/device_info_panel.hpp"

#include "qt_support.hpp"

#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtWidgets/QMessageBox>

#include <gtest/gtest.h>

namespace bemlo_console::platform::qt {
namespace {

namespace msg = ui_message;
using logic::EditDeviceName;
using logic::EditRxChannel;
using logic::EditTxChannel;
using logic::InfoEditable;
using logic::InfoPlain;
using logic::InfoToned;
using logic::PillTone;
using test::blend;
using test::describe;
using test::pixel_near;
using test::Probe;

// Rows: 0 [General], 1 Name (field), 2 Model (plain), 3 Status (toned), 4 [Channels], 5 RX 3 (field),
// 6 TX 1 (field).
logic::DeviceInfoView desk_view() {
    logic::DeviceInfoView view;
    // The key is what every posted message carries as the device identifier, for example
    // SetDeviceName{"desk.local", ...}.
    view.key = "desk.local";
    view.name = "Desk";
    view.subtitle = "DSP-64 \xC2\xB7 10.0.0.1";
    view.badges = {{"Dante", PillTone::gray}, {"Leader", PillTone::green}};
    // Each row pairs a label with a kind (editable field, plain or toned) and its shown value.
    // Editable rows are later looked up by their EditField.
    view.sections = {
        {"General",
         {{"Name", InfoEditable{EditDeviceName{}}, "Desk"},
          {"Model", InfoPlain{}, "DSP-64"},
          {"Status", InfoToned{PillTone::green}, "Online"}}},
        {"Channels",
         {{"RX 3", InfoEditable{EditRxChannel{3}}, "Vox"},
          {"TX 1", InfoEditable{EditTxChannel{1}}, "Out 1"}}},
    };
    return view;
}

// Frames are saved under a folder of the test's own, never the user's settings.
class DevicePanelTest : public testing::Test {
protected:
    // Points user-scope QSettings at this test's temporary folder and clears it, so frames saved
    // by one test never place another test's panel.
    DevicePanelTest() {
        test::qt_app();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir_.path());
        QSettings().clear();
    }
    // Declared as a member, so it is constructed before the constructor body uses its path.
    QTemporaryDir settings_dir_;
};

TEST(DevicePanelCascade, EightPlacesThenBackToTheFirst) {
    // Each step adds 26 from a start of 160, so n = 7 gives 160 + 7 * 26 = 342. At n = 8 the
    // cascade wraps back to 160.
    const std::pair<std::size_t, int> cases[] = {{0, 160}, {1, 186}, {2, 212}, {7, 342}, {8, 160}, {9, 186}};
    for (const auto& [n, want] : cases) {
        SCOPED_TRACE(n);
        EXPECT_EQ(cascade_offset(n), want);
    }
}

TEST_F(DevicePanelTest, NewPanelsCascadeAndASavedFrameWins) {
    for (const auto& [n, want] : {std::pair<std::size_t, int>{0, 160}, {1, 186}, {8, 160}}) {
        SCOPED_TRACE(n);
        const auto panel = DeviceInfoPanel::open(desk_view(), n);
        // The cascade offset is used for both x and y, and the title is the view's name followed
        // by " Info".
        EXPECT_EQ(panel->pos(), QPoint(want, want));
        EXPECT_EQ(panel->windowTitle().toStdString(), "Desk Info");
    }
    auto panel = DeviceInfoPanel::open(desk_view(), 2);
    panel->move(400, 300);
    panel->close();
    // Without the saved frame, index 5 would cascade to 160 + 5 * 26 = 290. The panel instead
    // opens where the closed one was left.
    EXPECT_EQ(DeviceInfoPanel::open(desk_view(), 5)->pos(), QPoint(400, 300));
}

TEST(DevicePanelEdits, AnEditPostsOnlyAChangedTextWithItsFlag) {
    struct Case {
        const char* name;
        logic::EditField field;
        const char* text;
        std::optional<msg::UiMessage> want;
    };
    // The text is compared exactly with the binding's shown value: spaces are kept, case counts,
    // and an empty text is a change. RX fields post true and TX fields post false as the first
    // SetChannelName value.
    const Case cases[] = {
        {"NameUnchanged", EditDeviceName{}, "Desk", std::nullopt},
        {"NameAsTyped", EditDeviceName{}, " Front Desk ", msg::SetDeviceName{"desk.local", " Front Desk "}},
        {"NameCaseCounts", EditDeviceName{}, "desk", msg::SetDeviceName{"desk.local", "desk"}},
        {"ReceiveChannel", EditRxChannel{3}, "Vox 2", msg::SetChannelName{true, 3, "desk.local", "Vox 2"}},
        {"TransmitChannel", EditTxChannel{1}, "Mix", msg::SetChannelName{false, 1, "desk.local", "Mix"}},
        {"ChannelUnchanged", EditRxChannel{3}, "Desk", std::nullopt},
        {"EmptyIsAChange", EditTxChannel{2}, "", msg::SetChannelName{false, 2, "desk.local", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The binding carries the key, the shown value and the field. The ChannelUnchanged case
        // compares against "Desk" from the binding, not the view's "Vox", and TX 2 needs no
        // matching row.
        EXPECT_EQ(edit_message(EditBinding{"desk.local", "Desk", c.field}, c.text), c.want);
    }
}

TEST_F(DevicePanelTest, FieldsPostWhenAnEditEndsWithAChange) {
    const auto panel = DeviceInfoPanel::open(desk_view(), 0);
    auto* rx = panel->field_editor(EditRxChannel{3});
    auto* tx = panel->field_editor(EditTxChannel{1});
    auto* name = panel->field_editor(EditDeviceName{});
    ASSERT_TRUE(rx && tx && name);
    EXPECT_EQ(rx->text().toStdString(), "Vox");
    // Typing goes after the shown text, as after a click at its end.
    for (auto* editor : {rx, tx, name}) editor->end(false);
    test::RecordedMessages messages;
    // Neither Return with no edit nor an "x" typed and then erased posts anything, because the
    // text ends equal to "Out 1".
    QTest::keyClick(tx, Qt::Key_Return);  // no edit at all
    QTest::keyClicks(tx, "x");
    QTest::keyClick(tx, Qt::Key_Backspace);  // edited back to the value shown
    QTest::keyClick(tx, Qt::Key_Return);
    EXPECT_TRUE(messages.take().empty());
    QTest::keyClicks(rx, " 2");
    QTest::keyClick(rx, Qt::Key_Return);
    QTest::keyClick(rx, Qt::Key_Return);  // the edit has ended: nothing more
    // Selecting all first makes the typed text replace "Desk", and its leading and trailing spaces
    // are posted as typed.
    name->selectAll();
    QTest::keyClicks(name, "  Front ");
    // The keypad Enter key ends an edit just as Return does.
    QTest::keyClick(name, Qt::Key_Enter);
    const std::vector<msg::UiMessage> want{msg::SetChannelName{true, 3, "desk.local", "Vox 2"},
                                           msg::SetDeviceName{"desk.local", "  Front "}};
    EXPECT_EQ(messages.take(), want);
}

TEST_F(DevicePanelTest, AReloadDuringAnEditKeepsTheHalfTypedNameAndPostsItWhenTheEditEnds) {
    const auto panel = DeviceInfoPanel::open(desk_view(), 0);
    // The panel must be the active window, or setFocus would not give the field focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    auto* rx = panel->field_editor(EditRxChannel{3});
    rx->setFocus();
    rx->selectAll();
    // Typing over the selection leaves "Lead V" in the field, replacing "Vox".
    QTest::keyClicks(rx, "Lead V");
    test::RecordedMessages messages;
    auto newer = desk_view();
    // Row 1 of section 0 is Model and row 0 of section 1 is RX 3, so both a plain row and the
    // edited field's own value change.
    newer.sections[0].rows[1].value = "DSP-64 II";  // another row changed
    newer.sections[1].rows[0].value = "Vocals";     // and the channel's name itself
    panel->apply(newer);
    QCoreApplication::processEvents();  // the old fields go
    // The first reload comes from opening the panel and the second from this changed view.
    EXPECT_EQ(panel->reloads(), 2u);
    EXPECT_TRUE(messages.take().empty());
    auto* resumed = panel->field_editor(EditRxChannel{3});
    ASSERT_NE(resumed, nullptr);
    // The field is a new widget, yet it keeps the half-typed text rather than the newer "Vocals",
    // and it also keeps the focus.
    EXPECT_NE(resumed, rx);
    EXPECT_EQ(resumed->text().toStdString(), "Lead V");
    EXPECT_TRUE(resumed->hasFocus());
    EXPECT_EQ(panel->field_editor(EditTxChannel{1})->text().toStdString(), "Out 1");
    QTest::keyClicks(resumed, "ox");
    panel->field_editor(EditTxChannel{1})->setFocus();  // focus leaving ends the edit
    const std::vector<msg::UiMessage> want{msg::SetChannelName{true, 3, "desk.local", "Lead Vox"}};
    EXPECT_EQ(messages.take(), want);
}

// Opening counts as one reload. Neither an identical view nor one whose badges alone differ
// reloads the rows.
TEST_F(DevicePanelTest, AnUnchangedViewDoesNotReload) {
    const auto panel = DeviceInfoPanel::open(desk_view(), 0);
    EXPECT_EQ(panel->reloads(), 1u);
    panel->apply(desk_view());
    auto renamed = desk_view();
    renamed.badges.push_back({"AES67", PillTone::blue});  // the header changes, the rows do not
    panel->apply(renamed);
    EXPECT_EQ(panel->reloads(), 1u);
    // The badge added as the third slot is shown even though no reload happened.
    EXPECT_FALSE(panel->badges()[2].view->isHidden());
}

TEST_F(DevicePanelTest, BadgesFillTheFirstSlotsAndHideTheRest) {
    const auto panel = DeviceInfoPanel::open(desk_view(), 0);
    const auto shown = [&] {
        std::vector<std::string> texts;
        for (const auto& badge : panel->badges()) {
            if (!badge.view->isHidden()) texts.push_back(badge.label->text().toStdString());
        }
        return texts;
    };
    EXPECT_EQ(shown(), (std::vector<std::string>{"Dante", "Leader"}));
    EXPECT_EQ(panel->badges()[1].view->tone(), PillTone::green);
    auto more = desk_view();
    more.badges = {{"A", PillTone::gray},
                   {"B", PillTone::red},
                   {"C", PillTone::orange},
                   {"D", PillTone::blue},
                   {"E", PillTone::purple}};
    panel->apply(more);
    // Only four badge slots exist, so a fifth badge "E" is not shown.
    EXPECT_EQ(shown(), (std::vector<std::string>{"A", "B", "C", "D"}));
    auto fewer = desk_view();
    fewer.badges = {{"Only", PillTone::gray}};
    panel->apply(fewer);
    // Slots beyond the badges given are hidden again.
    EXPECT_EQ(shown(), std::vector<std::string>{"Only"});
}

TEST_F(DevicePanelTest, RestartButtonAndClosingPostTheirMessages) {
    auto panel = DeviceInfoPanel::open(desk_view(), 0);
    test::RecordedMessages messages;
    EXPECT_EQ(panel->restart_button()->text().toStdString(), "Restart\u2026");
    QTest::mouseClick(panel->restart_button(), Qt::LeftButton);
    panel->close();
    const std::vector<msg::UiMessage> want{msg::RestartDevice{"desk.local"},
                                           msg::DevicePanelClosed{"desk.local"}};
    EXPECT_EQ(messages.take(), want);
    // Closing hides the panel, and the unique_ptr here still owns the object.
    EXPECT_TRUE(panel->isHidden());  // still there for the controller to drop
}

TEST_F(DevicePanelTest, RestartConfirmationIsTrueOnlyForRestartDevice) {
    for (const auto& [choice, want] : {std::pair{"Cancel", false}, {"Restart Device", true}}) {
        SCOPED_TRACE(choice);
        // The hook receives the box instead of a modal dialog and returns the button that counts
        // as clicked.
        set_confirmation_hook([choice = std::string(choice)](QMessageBox& box) -> QAbstractButton* {
            EXPECT_EQ(box.text().toStdString(), "Restart Desk?");
            EXPECT_EQ(box.defaultButton()->text().toStdString(), "Cancel");
            for (auto* button : box.buttons()) {
                if (button->text().toStdString() == choice) return button;
            }
            return nullptr;
        });
        EXPECT_EQ(confirm_device_restart("Desk"), want);
    }
    // An empty hook is set at the end, so later tests do not inherit this one.
    set_confirmation_hook({});
}

TEST_F(DevicePanelTest, ResizesDownTo300By260AndNoSmaller) {
    const auto panel = DeviceInfoPanel::open(desk_view(), 0);
    panel->resize(100, 100);
    EXPECT_EQ(panel->size(), QSize(300, 260));
    // The button is 92 x 24, kept 14 pixels from the right edge and 10 from the bottom: x = 300 -
    // 14 - 92 = 194, y = 260 - 10 - 24 = 226.
    EXPECT_EQ(panel->restart_button()->geometry(), QRect(300 - 14 - 92, 260 - 10 - 24, 92, 24));
}

// Keeps the colour channels and drops alpha, which the tests apply separately through blend.
Probe probe(const Rgba& c) { return {c.red, c.green, c.blue}; }

TEST_F(DevicePanelTest, TonedRowsShowABadgeAndPlainRowsTheirValueInBothAppearances) {
    for (const auto appearance : {Appearance::light, Appearance::dark}) {
        const char* name = appearance == Appearance::light ? "light" : "dark";
        SCOPED_TRACE(name);
        // Set before open so the panel paints in the chosen appearance. It is unset at the end of
        // each pass.
        setenv("BEMLO_APPEARANCE", name, 1);
        const auto panel = DeviceInfoPanel::open(desk_view(), 0);
        const auto image = panel->grab().toImage();
        const auto background =
            probe(resolve_semantic(named_colors(appearance), "windowBackgroundColor", {}));
        // Row 3 (Status, toned green) is centred at y 78 + 24 * 3 + 12; its badge starts at x 140.
        const auto green = pill_colors(PillTone::green, appearance).fill;
        // The expected colour is the green pill fill blended over the window background by the
        // fill's alpha. The check point is at y = 78 + 24 * 3 + 12 = 162.
        EXPECT_TRUE(pixel_near(image, 143, 162, blend(background, probe(green), green.alpha)))
            << describe(image, 143, 162);
        // Row 2 (Model, plain): no badge where the toned row has one, above the value's text.
        EXPECT_TRUE(pixel_near(image, 143, 129, background)) << describe(image, 143, 129);
        // A second point inside the same Status badge, 8 pixels above its centre and further
        // right.
        EXPECT_TRUE(pixel_near(image, 150, 154, blend(background, probe(green), green.alpha)))
            << describe(image, 150, 154);
        unsetenv("BEMLO_APPEARANCE");
    }
}

}  // namespace
}  // namespace bemlo_console::platform::qt

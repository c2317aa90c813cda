#include "UiTestSupport.h"

#include "vtui/UI.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Shared_Image.H>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using vt::ui::UI;

TEST(UI, InitInstallsTheButtonBoxDrawing)
{
    vt::test::startUi();
    EXPECT_EQ(&UI::drawButtonBox, Fl::get_boxtype(FL_RFLAT_BOX));
    EXPECT_EQ(4, Fl::box_dx(FL_RFLAT_BOX));
    EXPECT_EQ(4, Fl::box_dy(FL_RFLAT_BOX));
    EXPECT_EQ(8, Fl::box_dw(FL_RFLAT_BOX));
    EXPECT_EQ(8, Fl::box_dh(FL_RFLAT_BOX));
}

TEST(UI, BackgroundPictureIsASharedImageOnceAWindowIsMade)
{
    vt::test::startUi();
    {
        // The first window opens the display and loads the picture.
        const vt::ui::VtWindow window;
    }
    Fl_Shared_Image* background = Fl_Shared_Image::find("background.png");
    ASSERT_NE(nullptr, background);
    EXPECT_EQ(800, background->w());
    EXPECT_EQ(600, background->h());
    EXPECT_EQ(4, background->d());
    background->release();
}

TEST(UI, BuildersDoubleEveryAtInPlaceAndLabelWithTheCallersText)
{
    vt::test::startUi();
    using Builder = std::function<Fl_Widget*(std::string&)>;
    const Builder builders[] = {
        [](std::string& text) { return UI::createHeading(0, 0, 100, 40, text); },
        [](std::string& text) { return UI::createText(0, 0, 100, 40, text); },
        [](std::string& text) { return UI::createPrimaryButton(0, 0, 100, 40, text); },
        [](std::string& text) { return UI::createSecondaryButton(0, 0, 100, 40, text); },
    };
    const struct
    {
        const char* given;
        const char* label;
    } cases[] = {
        {"@", "@@"}, {"mail@example.com", "mail@@example.com"}, {"@@x@", "@@@@x@@"}, {"no symbol", "no symbol"}, {"", ""},
    };

    Fl_Group::current(nullptr);
    for (const Builder& build : builders)
    {
        for (const auto& c : cases)
        {
            std::string text = c.given;
            std::unique_ptr<Fl_Widget> widget(build(text));
            EXPECT_EQ(c.label, text) << c.given;
            // The label is the caller's text itself, not a copy.
            EXPECT_EQ(text.c_str(), widget->label()) << c.given;
        }
    }
}

// The toolkit's start-up and the builders of the dialogs' widgets.
#include "vtui/UI.h"

#include "vtui/Colours.h"
#include "vtui/FontUtils.h"
#include "vtui/InfoDialog.h"
#include "vtui/VtWindow.h"

#include "BackgroundImage.h"

#include <Poco/String.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_PNG_Image.H>
#include <FL/Fl_Shared_Image.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

namespace vt { namespace ui {

namespace {

/// A "@" starts a symbol in a toolkit label; doubled, it shows itself.
const char* labelText(std::string& text)
{
    Poco::replaceInPlace(text, std::string("@"), std::string("@@"));
    return text.c_str();
}

void styleLabel(Fl_Widget* widget, Fl_Font font, int size, Fl_Color colour)
{
    widget->labelfont(font);
    widget->labelsize(size);
    widget->labelcolor(colour);
    widget->align(FL_ALIGN_WRAP);
}

/// A pressed button looks like a released one: both states use one colour.
Fl_Button* createButton(int x, int y, int w, int h, std::string& text, Fl_Font font, int size, Fl_Color labelColour,
                        Fl_Color colour)
{
    Fl_Button* button = new Fl_Button(x, y, w, h, labelText(text));
    button->box(FL_RFLAT_BOX);
    styleLabel(button, font, size, labelColour);
    button->color(colour);
    button->selection_color(colour);
    button->clear_visible_focus();
    return button;
}

}

void UI::init()
{
    Fl::lock();
    Fl::set_boxtype(FL_RFLAT_BOX, UI::drawButtonBox, 4, 4, 8, 8);
    FontUtils::loadFonts();
    fl_register_images();
}

void UI::loadBackgroundPicture()
{
    // Named and read from memory, the picture joins the toolkit's shared-image
    // list, where it can be found by name; it lives until the program ends.
    // Decoding it takes longer than the rest of the start-up's own work, so
    // it waits for the first window.
    static const Fl_PNG_Image* const background =
        new Fl_PNG_Image("background.png", resources::backgroundPng, resources::backgroundPngSize);
    (void)background;
}

void UI::drawButtonBox(int x, int y, int w, int h, Fl_Color colour)
{
    fl_color(colour);
    fl_line(x + 1, y, x + w - 2, y);
    fl_rectf(x, y + 1, w, h - 1);
    fl_line(x + 1, y + h, x + w - 2, y + h);
}

Fl_Box* UI::createBackground()
{
    Fl_Box* box = new Fl_Box(0, 0, VtWindow::WIDTH, VtWindow::HEIGHT);
    box->box(FL_FLAT_BOX);
    box->color(FL_BLACK);
    return box;
}

Fl_Box* UI::createHeading(int x, int y, int w, int h, std::string& text)
{
    Fl_Box* box = new Fl_Box(x, y, w, h, labelText(text));
    styleLabel(box, FL_HELVETICA_BOLD, 32, FL_WHITE);
    return box;
}

Fl_Box* UI::createText(int x, int y, int w, int h, std::string& text)
{
    Fl_Box* box = new Fl_Box(x, y, w, h, labelText(text));
    styleLabel(box, FL_HELVETICA, 18, FL_WHITE);
    return box;
}

Fl_Button* UI::createPrimaryButton(int x, int y, int w, int h, std::string& text)
{
    return createButton(x, y, w, h, text, FL_HELVETICA_BOLD, 18, FL_BLACK, ACCENT_COLOUR);
}

Fl_Button* UI::createSecondaryButton(int x, int y, int w, int h, std::string& text)
{
    return createButton(x, y, w, h, text, FL_HELVETICA, 14, FL_WHITE, GREY_COLOUR);
}

void UI::showInfoDialog(const std::string& heading, const std::string& line1, const std::string& line2,
                        const std::string& line3, const std::string& line4)
{
    InfoDialog dialog(heading, line1, line2, line3, line4);
    dialog.showModal();
}

} }

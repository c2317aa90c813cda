// The dialog that says why the program is about to stop.
#include "vtui/InfoDialog.h"

#include "vtui/UI.h"
#include "vtutil/CurrentLocale.h"

#include <FL/Fl_Button.H>
#include <FL/Fl_Window.H>

namespace vt { namespace ui {

InfoDialog::InfoDialog(const std::string& heading, const std::string& line1, const std::string& line2,
                       const std::string& line3, const std::string& line4)
    : heading(heading), line1(line1), line2(line2), line3(line3), line4(line4),
      okText(util::CurrentLocale::getText("OK", "OK"))
{
    // The parameters have the same names as the members, so a bare name would pass the parameter,
    // whose string may be gone while the label still points at it.
    UI::createHeading(40, 120, 720, 40, this->heading);
    UI::createText(40, 180, 720, 40, this->line1);
    UI::createText(40, 230, 720, 40, this->line2);
    UI::createText(40, 280, 720, 40, this->line3);
    UI::createText(40, 330, 720, 40, this->line4);
    Fl_Button* okButton = UI::createPrimaryButton(370, 380, 60, 30, okText);
    okButton->callback(&InfoDialog::okCallback, this);
    okButton->shortcut(FL_Enter);
    // Ends adding to this window; otherwise widgets created later would become its children.
    window->end();
}

void InfoDialog::okCallback(Fl_Widget* /*widget*/, void* data)
{
    // Hiding keeps the button alive while its own callback is still running.
    static_cast<InfoDialog*>(data)->window->hide();
}

} }

#pragma once

#include "vtui/VtWindow.h"

#include <string>

namespace vt { namespace ui {

/// Tells the user why the program is about to stop: a heading, four text
/// lines and an OK button. Closed by OK, Enter, Escape or the window
/// manager's close control. Main thread only.
class InfoDialog : public VtWindow
{
public:
    /// Builds the dialog, hidden. Empty lines show nothing.
    InfoDialog(const std::string& heading, const std::string& line1, const std::string& line2,
               const std::string& line3, const std::string& line4);

    /// The OK button's callback; data is the InfoDialog. Hides the window.
    static void okCallback(Fl_Widget* widget, void* data);

private:
    // The widgets' labels point at these texts.
    std::string heading;
    std::string line1;
    std::string line2;
    std::string line3;
    std::string line4;
    std::string okText;
};

} }

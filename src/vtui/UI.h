#pragma once

#include <FL/Enumerations.H>

#include <string>

class Fl_Box;
class Fl_Button;

namespace vt { namespace ui {

/// Toolkit start-up and the widget builders that give every window the same
/// look. No instances. Main thread only.
class UI
{
public:
    UI() = delete;

    /// Starts the toolkit once per process, before any window exists: takes
    /// the toolkit lock for the main thread (held from now on except inside
    /// Fl::wait), installs the button box drawing, runs the font step (which
    /// opens the X display, and ends the process when there is none) and
    /// registers the image readers. Throws Poco::Exception from the font
    /// step's path handling.
    static void init();

    /// Loads the built-in background picture as "background.png", once; every
    /// window calls it before it is made, so a start with nothing to show
    /// never decodes it.
    static void loadBackgroundPicture();

    /// Draws the box type FL_RFLAT_BOX: a flat box in colour whose first and
    /// last rows leave out their end pixels; it covers rows y to y + h.
    static void drawButtonBox(int x, int y, int w, int h, Fl_Color colour);

    /// Creates, in the current group, the black box that fills an 800 x 600 window.
    static Fl_Box* createBackground();

    /// Creates a heading label (bold 32, white, centred and wrapped). Doubles
    /// every "@" in text, which must outlive the widget: the label points at it.
    static Fl_Box* createHeading(int x, int y, int w, int h, std::string& text);

    /// Creates a text label (18, white, centred and wrapped). Doubles every "@"
    /// in text, which must outlive the widget.
    static Fl_Box* createText(int x, int y, int w, int h, std::string& text);

    /// Creates a main button (red, black bold 18 label, no focus frame).
    /// Doubles every "@" in text, which must outlive the widget.
    static Fl_Button* createPrimaryButton(int x, int y, int w, int h, std::string& text);

    /// Creates a secondary button (dark grey, white 14 label, no focus frame).
    /// Doubles every "@" in text, which must outlive the widget.
    static Fl_Button* createSecondaryButton(int x, int y, int w, int h, std::string& text);

    /// Shows the information dialog with a heading and four lines (empty
    /// lines show nothing) and returns once the user has closed it.
    static void showInfoDialog(const std::string& heading, const std::string& line1, const std::string& line2,
                               const std::string& line3, const std::string& line4);
};

} }

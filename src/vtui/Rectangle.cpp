// A rectangle in window pixels.
#include "vtui/Rectangle.h"

namespace vt { namespace ui {

void Rectangle::assign(const Rectangle& other)
{
    x = other.x;
    y = other.y;
    w = other.w;
    h = other.h;
}

} }

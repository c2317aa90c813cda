#pragma once

namespace vt { namespace ui {

/// A rectangle in window pixels; all values 0 after construction.
class Rectangle
{
public:
    Rectangle() = default;
    virtual ~Rectangle() = default;

    /// Copies the four values of other.
    void assign(const Rectangle& other);

    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
};

} }

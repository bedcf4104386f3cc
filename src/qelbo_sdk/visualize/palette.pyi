__all__ = ["get_rgba_color"]

def get_rgba_color(color: object) -> tuple[int, int, int, int] | None:
    """Resolve a colour (3 or 4 values 0..255, "#rrggbb[aa]", a colour name) to (r, g, b, a); None stays None."""

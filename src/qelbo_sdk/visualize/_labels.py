"""How the package's label drawing reaches the compiled drawing module's label helpers.

The compiled module ``viz_roi`` draws its overlay layer lazily: until the
layer is made whole, it lists what is drawn on it for its closing. A label
that :func:`qelbo_sdk.visualize.utils.put_text` draws on such a layer tells
the module, through these functions, before caller code or Pillow could
see the layer (:func:`whole`) and when its patch is ready (:func:`blend`).

The helpers are found on the compiled module at each call, so that
importing it binds nothing into the package's modules; without it (not
built, or not imported yet) and for any other layer the functions do
nothing and leave the label to Pillow.
"""

import sys

_COMPILED = "qelbo_sdk.visualize.viz_roi"


def whole(draw) -> None:
    """Before caller code can run or Pillow draws with ``draw``: the layer under it is made whole."""
    module = sys.modules.get(_COMPILED)
    if module is not None:
        helper = getattr(module, "_label_whole", None)
        if helper is not None:
            helper(draw)


def blend(draw, box, data, left, top, width) -> bool:
    """Composites a label patch over ``box`` of the layer under ``draw`` where the compiled module can.

    ``data`` holds the patch's RGBA bytes, rows of ``width`` pixels, its top
    left corner at ``(left, top)``; ``box`` is ``(left, top, right,
    bottom)``, right and bottom excluded. Returns True when the module
    took the label (exactly as ``alpha_composite`` would composite it),
    False to leave it to Pillow.
    """
    module = sys.modules.get(_COMPILED)
    if module is None:
        return False
    helper = getattr(module, "_label_blend", None)
    return helper is not None and helper(draw, box, data, left, top, width)

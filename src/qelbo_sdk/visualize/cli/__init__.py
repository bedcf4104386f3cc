"""The ``qelbo-viz-roi`` command line, in parts.

* :mod:`.colors`: colours and numbers of the command line and the regions file;
* :mod:`.regions`: the regions file, the drawing calls it makes, the sample;
* :mod:`.files`: checks of inputs and outputs, checked temporaries, images;
* :mod:`.media`: what the two video routes share, and one frame of a video;
* :mod:`.video`: videos, decoded, drawn on and encoded;
* :mod:`.messages`: exit statuses and the lines on standard error;
* :mod:`.main`: options, a run and its exit status.

``qelbo_sdk.visualize.viz_roi_cli`` is the entry point (``qelbo-viz-roi``).
"""

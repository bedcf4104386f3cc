"""The ``qelbo-viz-roi`` command line, in parts.

* :mod:`.colors`: colours and numbers of the command line and the regions file;
* :mod:`.regions`: the regions file, the drawing calls it makes, the sample;
* :mod:`.appearance`: how regions look (options, ``Appearance``, its face), the drawing object and plan;
* :mod:`.files`: checks of inputs and outputs, checked temporaries, images;
* :mod:`.media`: what the two video routes share, and one frame of a video;
* :mod:`.video`: videos through OpenCV, and the choice of route;
* :mod:`.video_av`: videos through PyAV, decoded, drawn on and encoded in three threads;
* :mod:`.batch`: several inputs into one folder, each in a process of its own;
* :mod:`.messages`: exit statuses, the typed errors and the lines on standard error;
* :mod:`.main`: options, a run and its exit status;
* :mod:`.edit`, :mod:`.edit_server`: the zone editor and its server.

The drawing of one file as a function is :func:`qelbo_sdk.visualize.draw_video`
(:mod:`qelbo_sdk.visualize.drawing`).

``qelbo_sdk.visualize.viz_roi_cli`` is the entry point (``qelbo-viz-roi``).
"""

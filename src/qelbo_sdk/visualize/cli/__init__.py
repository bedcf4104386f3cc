"""The ``qelbo-viz-roi`` command line, in parts.

* :mod:`.colors`: colours and numbers of the command line and the regions file;
* :mod:`.regions`: the regions file, read and checked, and the sample regions;
* :mod:`.drawing`: the drawing calls that regions make on frames of one size;
* :mod:`.scene`: the generated road scene the sample is drawn on;
* :mod:`.appearance`: how regions look (the options, ``Appearance`` and its face) and the drawing object;
* :mod:`.files`: checks of inputs and outputs, checked temporaries, images;
* :mod:`.media`: what the two video routes share, and one frame of a video;
* :mod:`.video`: videos through OpenCV without PyAV, and the choice of route;
* :mod:`.video_av`: videos through PyAV, in three threads;
* :mod:`.batch`: several inputs into one folder, each in a process of its own;
* :mod:`.edit`: the ``edit`` command, the zone editor;
* :mod:`.edit_server`: the editor's local web server (its page is in ``editor/``);
* :mod:`.messages`: exit statuses, the typed errors and the lines on standard error;
* :mod:`.main`: options, a run and its exit status.

The drawing of one file as a function is :func:`qelbo_sdk.visualize.draw_video`
(:mod:`qelbo_sdk.visualize.drawing`).

``regions.schema.json`` is the regions file's published JSON Schema.
``qelbo_sdk.visualize.viz_roi_cli`` is the entry point (``qelbo-viz-roi``).
"""

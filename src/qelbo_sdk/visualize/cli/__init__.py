"""The ``qelbo-viz-roi`` command line, in parts.

* :mod:`.colors`: colours and numbers of the command line and the regions file;
* :mod:`.regions`: the regions file, read and checked, and the sample regions;
* :mod:`.drawing`: the drawing calls that regions make on frames of one size;
* :mod:`.scene`: the generated road scene the sample is drawn on;
* :mod:`.appearance`: the appearance options and the drawing object they set up;
* :mod:`.files`: checks of inputs and outputs, checked temporaries, images;
* :mod:`.video`: videos, decoded, drawn on and encoded (through OpenCV without PyAV);
* :mod:`.video_av`: videos through PyAV, in three threads;
* :mod:`.edit`: the ``edit`` command, the zone editor;
* :mod:`.edit_server`: the editor's local web server (its page is in ``editor/``);
* :mod:`.messages`: exit statuses and the lines on standard error;
* :mod:`.main`: options, a run and its exit status.

``regions.schema.json`` is the regions file's published JSON Schema.
``qelbo_sdk.visualize.viz_roi_cli`` is the entry point (``qelbo-viz-roi``).
"""

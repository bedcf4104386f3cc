"""Visualisation helpers: region-of-interest drawing and its sibling modules."""

__version__ = "0.1.0"

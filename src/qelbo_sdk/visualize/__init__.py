"""Visualisation helpers: region-of-interest drawing and its sibling modules."""

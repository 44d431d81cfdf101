"""Dataset loader (folders of GeoTIFF frames)."""


class ZOLVDatasetLoader:
    def __init__(self, dtype=None):
        self.dtype = dtype

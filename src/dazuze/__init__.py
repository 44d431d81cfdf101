"""dazuze: neural compression of geospatial raster time series."""

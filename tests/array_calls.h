// The calls of tests/arrays_test.cpp: every function of the flat interface
// that takes or gives an array, with its arguments in the header's order,
// and each array's count as GDI+'s reference documentation gives it (the
// flat functions mirror the classes' methods: GdipDrawCurve3 is
// Graphics::DrawCurve(pen, points, count, offset, numberOfSegments, tension)).
// The stand-in (tests/stand_in_arrays.cpp) exports each name of it.
//
//   CALL(Name, parameter...)               a call of Name
//   CALL_AGAIN(Name, label, parameter...)  another, where the documentation's count depends on an argument
//
// A parameter, as arrays_test.cpp makes it:
//   O                        an object, or a record the call does not read here
//   V(x)                     a number, or a flag or enumeration by its number
//   I("name", n)             an integer that a count names
//   In("name", E, "count")   an array of E the call reads, of count elements
//   Out("name", E, "count")  an array the library fills, count elements after the call
//   InOut("name", E, "count")
//   Dib("name", w, h)       a 24-bit DIB's BITMAPINFO, whose bits are the count DIB
//   Found("name", n)         an integer the library gives back through a pointer
//   Given("name", n, m)      one the caller gives (n) and the library gives back (m)
// A count is a number, a parameter's name, or *name for what a pointer
// holds: before the call for what the call reads, after it for what the
// library fills; NUL, up to the element 0 that ends it (a length of -1). The integers of a call differ from each other, so that an
// array counted by the wrong one is written with another number of elements.

// Paths.
CALL(GdipAddPathBeziers, O, In("points", E::PointF, "count"), I("count", 4))
CALL(GdipAddPathBeziersI, O, In("points", E::Point, "count"), I("count", 7))
CALL(GdipAddPathClosedCurve, O, In("points", E::PointF, "count"), I("count", 3))
CALL(GdipAddPathClosedCurve2, O, In("points", E::PointF, "count"), I("count", 5), V(0.5))
CALL(GdipAddPathClosedCurve2I, O, In("points", E::Point, "count"), I("count", 4), V(0.25))
CALL(GdipAddPathClosedCurveI, O, In("points", E::Point, "count"), I("count", 3))
CALL(GdipAddPathCurve, O, In("points", E::PointF, "count"), I("count", 3))
CALL(GdipAddPathCurve2, O, In("points", E::PointF, "count"), I("count", 4), V(0.5))
CALL(GdipAddPathCurve2I, O, In("points", E::Point, "count"), I("count", 5), V(1.5))
// All the points, of which the curve takes numberOfSegments from offset on.
CALL(GdipAddPathCurve3, O, In("points", E::PointF, "count"), I("count", 6), I("offset", 1), I("numberOfSegments", 3),
     V(0.5))
CALL(GdipAddPathCurve3I, O, In("points", E::Point, "count"), I("count", 5), I("offset", 2), I("numberOfSegments", 1),
     V(0.5))
CALL(GdipAddPathCurveI, O, In("points", E::Point, "count"), I("count", 4))
CALL(GdipAddPathLine2, O, In("points", E::PointF, "count"), I("count", 2))
CALL(GdipAddPathLine2I, O, In("points", E::Point, "count"), I("count", 3))
CALL(GdipAddPathPolygon, O, In("points", E::PointF, "count"), I("count", 4))
CALL(GdipAddPathPolygonI, O, In("points", E::Point, "count"), I("count", 5))
CALL(GdipAddPathRectangles, O, In("rects", E::RectF, "count"), I("count", 2))
CALL(GdipAddPathRectanglesI, O, In("rects", E::Rect, "count"), I("count", 3))
CALL(GdipAddPathString, O, In("string", E::Text, "length"), I("length", 6), O, V(2), V(12.5), O, O)
CALL(GdipAddPathStringI, O, In("string", E::Text, "length"), I("length", 5), O, V(1), V(10), O, O)
CALL(GdipCreatePath2, In("points", E::PointF, "count"), In("types", E::Byte, "count"), I("count", 4), V(1), O)
CALL(GdipCreatePath2I, In("points", E::Point, "count"), In("types", E::Byte, "count"), I("count", 3), V(0), O)
CALL(GdipGetPathPoints, O, Out("points", E::PointF, "count"), I("count", 5))
CALL(GdipGetPathPointsI, O, Out("points", E::Point, "count"), I("count", 4))
CALL(GdipGetPathTypes, O, Out("types", E::Byte, "count"), I("count", 6))
CALL(GdipWarpPath, O, O, In("points", E::PointF, "count"), I("count", 4), V(0.5), V(1.5), V(10.5), V(20.5), V(1),
     V(0.25))
// The points from startIndex to endIndex, as many as it gives back.
CALL(GdipPathIterCopyData, O, Found("resultCount", 4), Out("points", E::PointF, "*resultCount"),
     Out("types", E::Byte, "*resultCount"), I("startIndex", 2), I("endIndex", 5))
// Room for count points, as many filled as it gives back.
CALL(GdipPathIterEnumerate, O, Found("resultCount", 3), Out("points", E::PointF, "*resultCount"),
     Out("types", E::Byte, "*resultCount"), I("count", 7))

// Regions.
CALL(GdipCreateRegionRgnData, In("regionData", E::Byte, "size"), I("size", 9), O)
// Room for bufferSize bytes, as many filled as it gives back.
CALL(GdipGetRegionData, O, Out("buffer", E::Byte, "*sizeFilled"), I("bufferSize", 12), Found("sizeFilled", 9))
CALL(GdipGetRegionScans, O, Out("rects", E::RectF, "*count"), Found("count", 3), O)
CALL(GdipGetRegionScansI, O, Out("rects", E::Rect, "*count"), Found("count", 2), O)

// Matrices, and points through them.
CALL(GdipCreateMatrix3, O, In("dstplg", E::PointF, "3"), O)
CALL(GdipCreateMatrix3I, O, In("dstplg", E::Point, "3"), O)
CALL(GdipGetMatrixElements, O, Out("matrixOut", E::Real, "6"))
CALL(GdipTransformMatrixPoints, O, InOut("pts", E::PointF, "count"), I("count", 4))
CALL(GdipTransformMatrixPointsI, O, InOut("pts", E::Point, "count"), I("count", 3))
CALL(GdipVectorTransformMatrixPoints, O, InOut("pts", E::PointF, "count"), I("count", 3))
CALL(GdipVectorTransformMatrixPointsI, O, InOut("pts", E::Point, "count"), I("count", 5))
CALL(GdipTransformPoints, O, V(0), V(1), InOut("points", E::PointF, "count"), I("count", 5))
CALL(GdipTransformPointsI, O, V(2), V(1), InOut("points", E::Point, "count"), I("count", 4))

// Drawing and filling.
CALL(GdipDrawBeziers, O, O, In("points", E::PointF, "count"), I("count", 4))
CALL(GdipDrawBeziersI, O, O, In("points", E::Point, "count"), I("count", 7))
CALL(GdipDrawClosedCurve, O, O, In("points", E::PointF, "count"), I("count", 3))
CALL(GdipDrawClosedCurve2, O, O, In("points", E::PointF, "count"), I("count", 4), V(0.5))
CALL(GdipDrawClosedCurve2I, O, O, In("points", E::Point, "count"), I("count", 5), V(0.5))
CALL(GdipDrawClosedCurveI, O, O, In("points", E::Point, "count"), I("count", 3))
CALL(GdipDrawCurve, O, O, In("points", E::PointF, "count"), I("count", 3))
CALL(GdipDrawCurve2, O, O, In("points", E::PointF, "count"), I("count", 4), V(0.5))
CALL(GdipDrawCurve2I, O, O, In("points", E::Point, "count"), I("count", 5), V(0.5))
CALL(GdipDrawCurve3, O, O, In("points", E::PointF, "count"), I("count", 5), I("offset", 1), I("numberOfSegments", 3),
     V(0.5))
CALL(GdipDrawCurve3I, O, O, In("points", E::Point, "count"), I("count", 6), I("offset", 2), I("numberOfSegments", 3),
     V(0.5))
CALL(GdipDrawCurveI, O, O, In("points", E::Point, "count"), I("count", 4))
CALL(GdipDrawImagePoints, O, O, In("points", E::PointF, "count"), I("count", 3))
CALL(GdipDrawImagePointsI, O, O, In("points", E::Point, "count"), I("count", 3))
CALL(GdipDrawImagePointsRect, O, O, In("points", E::PointF, "count"), I("count", 3), V(0.5), V(1.5), V(8.5), V(9.5),
     V(2), O, V(0), O)
CALL(GdipDrawImagePointsRectI, O, O, In("points", E::Point, "count"), I("count", 3), V(1), V(2), V(8), V(9), V(2), O,
     V(0), O)
CALL(GdipDrawLines, O, O, In("points", E::PointF, "count"), I("count", 4))
CALL(GdipDrawLinesI, O, O, In("points", E::Point, "count"), I("count", 5))
CALL(GdipDrawPolygon, O, O, In("points", E::PointF, "count"), I("count", 3))
CALL(GdipDrawPolygonI, O, O, In("points", E::Point, "count"), I("count", 6))
CALL(GdipDrawRectangles, O, O, In("rects", E::RectF, "count"), I("count", 2))
CALL(GdipDrawRectanglesI, O, O, In("rects", E::Rect, "count"), I("count", 3))
CALL(GdipFillClosedCurve, O, O, In("points", E::PointF, "count"), I("count", 4))
CALL(GdipFillClosedCurve2, O, O, In("points", E::PointF, "count"), I("count", 5), V(0.5), V(1))
CALL(GdipFillClosedCurve2I, O, O, In("points", E::Point, "count"), I("count", 3), V(0.5), V(0))
CALL(GdipFillClosedCurveI, O, O, In("points", E::Point, "count"), I("count", 4))
CALL(GdipFillPolygon, O, O, In("points", E::PointF, "count"), I("count", 5), V(1))
CALL(GdipFillPolygon2, O, O, In("points", E::PointF, "count"), I("count", 3))
CALL(GdipFillPolygon2I, O, O, In("points", E::Point, "count"), I("count", 4))
CALL(GdipFillPolygonI, O, O, In("points", E::Point, "count"), I("count", 6), V(0))
CALL(GdipFillRectangles, O, O, In("rects", E::RectF, "count"), I("count", 3))
CALL(GdipFillRectanglesI, O, O, In("rects", E::Rect, "count"), I("count", 2))
CALL(GdipComment, O, I("sizeData", 5), In("data", E::Byte, "sizeData"))

// Text: a length of -1 is a string up to its NUL. A driver string has a
// position for each glyph, or with DriverStringOptionsRealizedAdvance (4)
// only the first one's.
CALL(GdipDrawString, O, In("string", E::Text, "length"), I("length", 7), O, O, O, O)
CALL_AGAIN(GdipDrawString, Terminated, O, In("string", E::Text, "NUL"), I("length", -1), O, O, O, O)
CALL(GdipMeasureString, O, In("string", E::Text, "length"), I("length", 6), O, O, O, O, O, O)
CALL(GdipMeasureCharacterRanges, O, In("string", E::Text, "length"), I("length", 8), O, O, O, I("regionCount", 3),
     Out("regions", E::Object, "regionCount"))
CALL(GdipDrawDriverString, O, In("text", E::Glyph, "length"), I("length", 4), O, O, In("positions", E::PointF, "length"),
     V(1), O)
CALL_AGAIN(GdipDrawDriverString, Terminated, O, In("text", E::Glyph, "NUL"), I("length", -1), O, O,
           In("positions", E::PointF, "5"), V(1), O)
CALL_AGAIN(GdipDrawDriverString, RealizedAdvance, O, In("text", E::Glyph, "length"), I("length", 3), O, O,
           In("positions", E::PointF, "1"), V(5), O)
CALL(GdipMeasureDriverString, O, In("text", E::Glyph, "length"), I("length", 5), O, In("positions", E::PointF, "length"),
     V(1), O, O)
CALL_AGAIN(GdipMeasureDriverString, Terminated, O, In("text", E::Glyph, "NUL"), I("length", -1), O,
           In("positions", E::PointF, "5"), V(1), O, O)
CALL_AGAIN(GdipMeasureDriverString, RealizedAdvance, O, In("text", E::Glyph, "length"), I("length", 3), O,
           In("positions", E::PointF, "1"), V(4), O, O)
CALL(GdipSetStringFormatMeasurableCharacterRanges, O, I("rangeCount", 3), In("ranges", E::Range, "rangeCount"))
CALL(GdipSetStringFormatTabStops, O, V(2.5), I("count", 4), In("tabStops", E::Real, "count"))
CALL(GdipGetStringFormatTabStops, O, I("count", 4), O, Out("tabStops", E::Real, "count"))
CALL(GdipGetFamilyName, O, Out("name", E::Text, "LF_FACESIZE"), V(9))
// Room for numSought families, as many filled as it gives back.
CALL(GdipGetFontCollectionFamilyList, O, I("numSought", 5), Out("gpfamilies", E::Object, "*numFound"),
     Found("numFound", 3))
// A font file in memory: length bytes of it.
CALL(GdipPrivateAddMemoryFont, O, In("memory", E::Kept, "length"), I("length", 9))

// Brushes and pens.
CALL(GdipCreatePathGradient, In("points", E::PointF, "count"), I("count", 5), V(2), O)
CALL(GdipCreatePathGradientI, In("points", E::Point, "count"), I("count", 3), V(1), O)
CALL(GdipGetLineBlend, O, Out("blend", E::Real, "count"), Out("positions", E::Real, "count"), I("count", 4))
CALL(GdipGetLineColors, O, Out("colors", E::Argb, "2"))
CALL(GdipGetLinePresetBlend, O, Out("blend", E::Argb, "count"), Out("positions", E::Real, "count"), I("count", 5))
CALL(GdipGetPathGradientBlend, O, Out("blend", E::Real, "count"), Out("positions", E::Real, "count"), I("count", 3))
CALL(GdipGetPathGradientPresetBlend, O, Out("blend", E::Argb, "count"), Out("positions", E::Real, "count"),
     I("count", 4))
// Asked for five colours, given three.
CALL(GdipGetPathGradientSurroundColorsWithCount, O, Out("color", E::Argb, "*count"), Given("count", 5, 3))
CALL(GdipSetLineBlend, O, In("blend", E::Real, "count"), In("positions", E::Real, "count"), I("count", 3))
CALL(GdipSetLinePresetBlend, O, In("blend", E::Argb, "count"), In("positions", E::Real, "count"), I("count", 4))
CALL(GdipSetPathGradientBlend, O, In("blend", E::Real, "count"), In("positions", E::Real, "count"), I("count", 5))
CALL(GdipSetPathGradientPresetBlend, O, In("blend", E::Argb, "count"), In("positions", E::Real, "count"),
     I("count", 3))
// Four colours given, two of them set.
CALL(GdipSetPathGradientSurroundColorsWithCount, O, In("color", E::Argb, "*count"), Given("count", 4, 2))
CALL(GdipGetPenCompoundArray, O, Out("dash", E::Real, "count"), I("count", 4))
CALL(GdipGetPenDashArray, O, Out("dash", E::Real, "count"), I("count", 3))
CALL(GdipSetPenCompoundArray, O, In("dash", E::Real, "count"), I("count", 4))
CALL(GdipSetPenDashArray, O, In("dash", E::Real, "count"), I("count", 5))

// Images and metafiles.
// A DIB's bits: each row of the header's width DWORD-aligned, as many as its height.
CALL(GdipCreateBitmapFromGdiDib, Dib("gdiBitmapInfo", 5, 3), In("gdiBitmapData", E::Kept, "DIB"), O)
// A colour matrix and a grey one: 5 by 5 REALs each.
CALL(GdipSetImageAttributesColorMatrix, O, V(0), V(1), In("colorMatrix", E::Kept, "100"), In("grayMatrix", E::Kept, "100"),
     V(0))
// An effect's parameters: size bytes of them.
CALL(GdipSetEffectParameters, O, In("params", E::Kept, "size"), I("size", 12))
CALL(GdipBitmapCreateApplyEffect, In("inputBitmaps", E::Object, "numInputs"), I("numInputs", 2), O, O, O, O, V(0), O,
     O)
CALL(GdipBitmapGetHistogram, O, V(3), I("NumberOfEntries", 6), Out("channel0", E::Uint, "NumberOfEntries"),
     Out("channel1", E::Uint, "NumberOfEntries"), Out("channel2", E::Uint, "NumberOfEntries"),
     Out("channel3", E::Uint, "NumberOfEntries"))
CALL(GdipGetPropertyIdList, O, I("numOfProperty", 4), Out("list", E::Uint, "numOfProperty"))
CALL(GdipImageGetFrameDimensionsList, O, Out("dimensionIDs", E::Guid, "count"), I("count", 2))
CALL(GdipEnumerateMetafileDestPoints, O, O, In("destPoints", E::PointF, "count"), I("count", 3), V(0), O, O)
CALL(GdipEnumerateMetafileDestPointsI, O, O, In("destPoints", E::Point, "count"), I("count", 3), V(0), O, O)
CALL(GdipEnumerateMetafileSrcRectDestPoints, O, O, In("destPoints", E::PointF, "count"), I("count", 3), O, V(2), V(0),
     O, O)
CALL(GdipEnumerateMetafileSrcRectDestPointsI, O, O, In("destPoints", E::Point, "count"), I("count", 3), O, V(2), V(0),
     O, O)
CALL(GdipPlayMetafileRecord, O, V(16385), V(3), I("dataSize", 6), In("data", E::Byte, "dataSize"))

// The PDF layout layer in one include: canvas, fonts, mark-up, styles, flowables, documents.
#pragma once

#include "platform/pdf/canvas.h"
#include "platform/pdf/document.h"
#include "platform/pdf/fonts.h"
#include "platform/pdf/markup.h"

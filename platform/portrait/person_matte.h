// The person matte shared by replacement and bokeh, and everything it keeps
// from one frame to the next. The Engine holds one and calls make() under
// its frame lock; nothing else reads or writes its state.
//
// Replacement, with the square model loaded beside the landscape one:
//   - The landscape model looks at the whole frame on every other model
//     frame (on every model frame while nobody is followed). Its persons,
//     one box per connected region, are the regions followed.
//   - On the other model frames the square model runs on one region's crop:
//     the region whose matte is oldest, so that with more persons than one
//     crop a frame they take turns. The crop is square around the region
//     predicted to now, with a margin that grows with the region's speed.
//   - Each crop's answer is a piece of the matte that moves with its person:
//     every frame its shift is measured on the luma (at a quarter of the
//     frame's size) against the frame it was made on, and its velocity
//     predicts where to search next. The pieces are fused by their maximum,
//     each gated by the last three whole-frame looks moved as that piece
//     moved, so a thing beside the person that the square model took for
//     them (a model, a lamp) is cut away where the whole frame shows it is
//     not; a place all three looks rule out, so that a person the whole
//     frame half sees from one look to the next is not cut by the looks
//     that missed them.
//   - Settling over frames happens in each piece's own place: a new answer
//     settles against the old piece moved with the person, so a still person
//     settles and a moving one is followed without lag.
//
// The rule that no person is lost: wherever the whole-frame model's latest
// look is sure of a person (probability >= 0.9 on the cell and the cells
// around it), the matte is that person too (alpha 255), on the look's frame as it is and on the frames after as
// the piece over it moved; unless the square model, looking at that
// person's crop, found nobody there at all. A late crop, a
// stale gate or settling never takes a person the whole frame is sure of
// out of the output. Between looks the core moves with the piece of each
// region the look found, over the whole region; and a place the last look's
// core held stays held while the next look still calls it a person, so that
// the model's sureness flipping about 0.9 from look to look does not take a
// leg in and out of the matte.
//
// Cuts: when the frame changes as a whole (its 32 x 18 thumbnail by more
// than kCutLevels on average) or the whole-frame answer changed on more
// than half of the cells either look calls a person, every piece and all settling are
// dropped and the frame is made afresh in that same frame: the whole-frame
// model, the square model on the whole frame (for persons the other one
// missed) and on every region (up to kMaxPersons). The first
// frame, and the first after a new size, are made so too.
//
// Bokeh, and replacement without the square model: the landscape model's
// answer on the whole frame, settled over frames where the picture stands
// still and taken as it is where it moves, fitted to the frame's edges.
#ifndef AW_PORTRAIT_PERSON_MATTE_H
#define AW_PORTRAIT_PERSON_MATTE_H

#include "colour_refine.h"
#include "frame.h"
#include "guided_filter.h"
#include "person_crop.h"
#include "person_mask.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace awpe {

class PersonMatte {
public:
    // Persons followed with crops of their own; more are left to the
    // whole-frame look (largest first).
    static constexpr int kMaxPersons = 4;
    // Mean change of the frame's thumbnail, in luma steps, that is a cut.
    static constexpr int kCutLevels = 24;

    PersonMatte();

    // Sizes every buffer for frames of width x height with these models
    // (square may be null) and forgets the frames before; cheap and
    // forgetting nothing when neither changed. [under the frame lock]
    void prepare(const PersonMasker& whole, const PersonMasker* square, int width, int height);
    // Forgets the frames before: the next frame is made afresh.
    void reset();
    // The matte of f into alpha(). square: the square model for crops
    // around each person (replacement), or null for the whole-frame matte
    // alone. The models must be the ones prepared for. False with *error
    // set when a model failed on the frame. Allocates nothing once
    // prepared. [under the frame lock]
    bool make(const Frame& f, const Params& p, PersonMasker& whole, PersonMasker* square, std::string* error);

    // The matte at chroma size (the effects double it for the luma).
    const uint8_t* alpha() const { return m_Alpha.data(); }
    // The frame's luma at chroma size, as the matte was made from it.
    const uint8_t* guide() const { return m_Guide.data(); }

private:
    // How many whole-frame looks gate a piece: a person the whole frame
    // half sees (cut by the frame's edge, turned away) comes and goes from
    // one look to the next, for two looks in a row at times (a man leaving
    // at the frame's edge), and a place is ruled out only where all of them
    // rule it out.
    static constexpr int kGateLooks = 3;
    struct Offset {
        int dx = 0, dy = 0;
    };
    // A piece of the matte from one crop, moving with its person.
    struct Piece {
        bool live = false;
        CropBox box;                 // where it was made, in chroma pixels
        CropBox person;              // the person it was made for, then
        int dx = 0, dy = 0;          // how far it moved since, chroma pixels
        Offset looked[kGateLooks];   // the same at the last whole-frame look, and at the ones before
        float vx = 0, vy = 0;        // its velocity, chroma pixels per frame
        unsigned age = 0;            // frames since it was made
        unsigned missedLooks = 0;    // looks in a row that saw nobody on it
        bool modelValid = false;     // smoothed, refined: the model's state for box
        bool disowned = false;       // the crop found nobody where the look saw a person
        std::vector<uint8_t> alpha, settled;  // box-sized rows
        std::vector<uint8_t> look;            // luma samples (quarter size) when made
        std::vector<uint32_t> at;             // and where they lay, x | y << 16
        int samples = 0;
        std::vector<float> smoothed, refined;
        CropBox placed(int cw, int ch) const;
    };

    void makeWhole(const Params& p, bool runModel, PersonMasker& whole);
    bool frameCut();
    void movePieces();
    bool look(const Frame& f, PersonMasker& whole, bool* answerCut, std::string* error);
    bool findMorePersons(const Frame& f, PersonMasker& square, std::string* error);
    int stalestRegion() const;
    Piece* pieceOf(int region);
    const Piece* pieceOf(int region) const;
    bool refreshRegion(int region, const Frame& f, const Params& p, PersonMasker& square, std::string* error);
    void insideCells(const float* mask, float least, int inside, uint8_t* out);
    bool moveCore();
    void markBesideSure(const uint8_t* notSure, int mw, int mh);
    void holdToLook(const CropBox& box, int dx, int dy, const float* refined, float* stretched, int mw, int mh);
    void fuse(bool lookedNow);
    CropBox ownBox(const Piece& piece) const;
    void dropPieces();
    void dropCoveredPieces();

    int m_Width = 0, m_Height = 0, m_Cw = 0, m_Ch = 0, m_Qw = 0, m_Qh = 0;
    const PersonMasker* m_WholeModel = nullptr;
    const PersonMasker* m_SquareModel = nullptr;
    bool m_Tracked = false;  // the last frame was made with crops
    unsigned m_Frames = 0;
    unsigned m_ModelFrames = 0;

    // Every frame: the luma at chroma and at quarter size, the thumbnail
    // (and the last frame's), the matte.
    std::vector<uint8_t> m_Guide, m_Quarter, m_Thumb, m_ThumbBefore, m_Alpha;
    bool m_ThumbValid = false;

    // The whole-frame matte: its probability over time, the luma it last
    // saw, the upsampling.
    std::vector<float> m_WholeState, m_Stretched;
    std::vector<uint8_t> m_GuideLow, m_WholeLumaBefore;
    bool m_WholeValid = false;
    std::shared_ptr<GuidedScratch> m_Scratch;
    GuidedUpsampler m_WholeGuided;

    // The last look at the whole frame: its person probability at model
    // size in bytes (and the look's before), where it allows persons (gate) and where it is sure
    // of them (core), at chroma size, and its regions.
    std::vector<uint8_t> m_Persons, m_PersonsBefore, m_Low, m_LowTmp, m_Core;
    // The look's sure persons grown by a few cells, in pairs of model
    // cells: where the crops' unsure answers are held to the look's.
    std::vector<uint8_t> m_BesideSure;
    bool m_LookValid = false;
    unsigned m_FramesSinceLook = 0;
    // The gates of the last looks, the last first (the pieces are gated by
    // the most open of them), and the frames between those looks.
    std::vector<uint8_t> m_Gates[kGateLooks];
    unsigned m_LookGaps[kGateLooks - 1] = {};
    // The last look's core cells, those cells moved with the pieces, and
    // where this look still calls a person (all at model size): the new
    // core holds on where moved cells lie and this look still calls a
    // person.
    std::vector<uint8_t> m_CoreLow, m_CoreLowMoved, m_HeldLow;
    bool m_GateValid = false;
    CropBox m_Regions[kMaxPersons];
    int m_RegionCount = 0;
    PersonRegions m_RegionScratch;

    // The pieces, one spare for the one a new crop replaces.
    Piece m_Pieces[kMaxPersons + 1];
    std::vector<uint8_t> m_Row;  // a row of one piece, gated (or of the look's cells)
    std::vector<float> m_Colours;
    ColourRefiner m_Colour;
    ColourChoke m_Choke;
    GuidedUpsampler m_CropGuided;
    std::vector<uint8_t> m_CropLow;  // the refined answer in bytes (no edge refinement)
    std::vector<uint8_t> m_Unsure;   // holdToLook's flags of a row of the crop's cells
};

} // namespace awpe

#endif // AW_PORTRAIT_PERSON_MATTE_H

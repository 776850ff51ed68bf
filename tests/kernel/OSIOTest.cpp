/*
 * Exercises how two layers are joined as peers and what a layer answers when nothing is joined to
 * it. Sink plays the receiving layer and owns the buffer it was last handed. Peer pointers are
 * compared after binding, unbinding and destruction, so that no layer is left pointing at one that
 * is gone.
 */
#include "kernel/OSIO.h"

#include "kernel/OSBuf.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// A layer that keeps the last buffer it was handed.
class Sink : public OSIO {
public:
    ~Sink() override {
        if (last != nullptr)
            last->Free();
    }
    int DataIndication(OSBuf* buf) override {
        // The earlier buffer is released before the new one replaces it, and the destructor
        // releases the final one, so no buffer is lost.
        if (last != nullptr)
            last->Free();
        last = buf;
        return 0;
    }
    OSBuf* last = nullptr;
};

}  // namespace

TEST(OSIOTest, AnUnboundLayerHandsBuffersToTheNullLayerWhichReleasesThem) {
    OSIO layer;
    ASSERT_EQ(layer.Peer(), &OSNullIO);
    int free = OSBuf::PoolSize(1);
    EXPECT_EQ(layer.Peer()->DataIndication(OSBuf::Alloc("x")), 4);
    EXPECT_EQ(layer.Peer()->DataExpeditedIndication(OSBuf::Alloc("y")), 4);
    EXPECT_EQ(layer.Peer()->DatagramIndication(OSBuf::Alloc("z"), nullptr, nullptr), 4);
    EXPECT_EQ(OSBuf::PoolSize(1), free);
    EXPECT_EQ(OSNullIO.Peer(), &OSNullIO);
}

TEST(OSIOTest, TheBaseSupportsNothingButAnswersDefinitely) {
    OSIO layer;
    OSIOAddress address("tel:200");
    EXPECT_EQ(address.Type(), 0);
    EXPECT_EQ(address.address, "tel:200");
    EXPECT_EQ(OSIOAddress(nullptr).address, "");
    EXPECT_EQ(layer.ConnectIndication(&address), 4);
    EXPECT_EQ(layer.DisconnectIndication(OSIO::ReasonClosed, 0), 4);
    EXPECT_EQ(layer.Configure(&address), 4);
    EXPECT_EQ(layer.Service(&address), 4);
    EXPECT_EQ(layer.SetModem(1), 4);
    OSIO::OSIOModem modem = 0;
    EXPECT_EQ(layer.GetModem(modem), 4);
    EXPECT_EQ(modem, 0x73u);
    // RecoverBuffer clears the pointer it is given but does not release the buffer, so a second
    // pointer is kept for the Free at the end.
    OSBuf* held = OSBuf::Alloc(1);
    OSBuf* recovered = held;
    EXPECT_EQ(layer.RecoverBuffer(&recovered), 4);
    EXPECT_EQ(recovered, nullptr);
    held->Free();
}

TEST(OSIOTest, BindJoinsBothWaysAndUnBindFromEitherSideUndoesIt) {
    // The first round unbinds from the upper layer, the second from the lower one.
    for (int side = 0; side < 2; ++side) {
        Sink lower, upper;
        upper.Bind(&lower);
        EXPECT_EQ(upper.Peer(), &lower);
        EXPECT_EQ(lower.Peer(), &upper);
        // The direction is given by the layer called.
        EXPECT_EQ(upper.Peer()->DataIndication(OSBuf::Alloc("down")), 0);
        EXPECT_NE(lower.last, nullptr);
        (side == 0 ? static_cast<OSIO&>(upper) : lower).UnBind();
        EXPECT_EQ(upper.Peer(), &OSNullIO);
        EXPECT_EQ(lower.Peer(), &OSNullIO);
    }
}

TEST(OSIOTest, DestroyingABoundLayerLeavesItsPeerBoundToTheNullLayer) {
    Sink survivor;
    {
        auto gone = std::make_unique<Sink>();
        survivor.Bind(gone.get());
    }
    EXPECT_EQ(survivor.Peer(), &OSNullIO);
    // A peer that was bound elsewhere in the meantime keeps that binding.
    Sink first, second;
    auto stale = std::make_unique<Sink>();
    stale->Bind(&first);
    // Now stale still points at first, while first points at second. Destroying stale must
    // therefore check that its peer still points back before resetting it.
    first.Bind(&second);
    stale.reset();
    EXPECT_EQ(first.Peer(), &second);
    // Binding to the null layer never rebinds it.
    survivor.Bind(&OSNullIO);
    EXPECT_EQ(OSNullIO.Peer(), &OSNullIO);
}
